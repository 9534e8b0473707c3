"""Misbehaving RTSP cameras that replay H.264 clips, for the fault soak (scripted_peer.py --faults).

  scripted_peer.py --faults '<json>'
  {"clips": ["a.264", "b.264", "c.264"]  Annex-B clips (parameter sets before each key picture, 25
                                        pictures a second); the second is the other resolution of
                                        "resolution_change"; the third, when given, holds one key
                                        picture of more than 8 MB in several slices
   "cameras": [{"name": "stall", "mode": "stall"}, ...],
   "digest": {"user": u, "password": p}}    credentials the "stale_nonce" camera asks for

Each camera listens on its own loopback port (port 0). Prints one JSON line {"name": port, ...} once
all listen, then serves until standard input closes. A line "stats" on standard input prints one JSON
line {"faults": {kind: count}, "connections": {name: count}, "frames": {name: count}}.

Modes (one a camera; every connection of that camera misbehaves the same way):
  refuse                   nothing listens on the port (connections are refused)
  stall                    connections stay open and silent: alternately no answer to the first
                           request, or a complete set-up and then no media
  close_after_first_frame  answers, sends the first picture, closes the connection
  503                      alternately 503 to SETUP and 503 to PLAY
  stale_nonce              Digest: a correct answer to the first nonce gets stale=true and a new one;
                           streams cleanly for a few seconds, then closes so the next connection
                           goes through it again
  stream                   streams continuously with one fault every other second, in turn:
                           resolution change, SSRC change, timestamp jump, lost FU start, lost FU
                           end, an 8 MB access unit (a picture and a filler unit), garbage between
                           interleaved frames (TCP only), an 8 MB key picture of several slices in
                           another resolution
  good                     streams cleanly
Every damaging fault hits a picture in the middle of a group, after which the stream goes on from the
next key picture, so a receiver that drops the damaged picture hands on only pictures that decode.
Pictures larger than MTU bytes go in FU-A fragments.
"""

import base64
import json
import os
import random
import secrets
import select
import socket
import struct
import sys
import threading
import time

import scripted_peer

MTU = 1000
FPS = 25
CLOCK = 90000
BIG_UNIT = 8 << 20
STREAM_FAULTS = ["resolution_change", "ssrc_change", "timestamp_jump", "lost_fu_start", "lost_fu_end", "au_8mb",
                 "garbage", "picture_8mb"]
# After a fault that damages or replaces a picture the stream jumps to the next key picture.
DAMAGING = {"lost_fu_start", "lost_fu_end", "au_8mb", "garbage", "picture_8mb"}

LOCK = threading.Lock()
FAULTS = {}
CONNECTIONS = {}
FRAMES = {}


def count(table, key, n=1):
    with LOCK:
        table[key] = table.get(key, 0) + n


def split_nals(data):
    """The NAL units of an Annex-B stream, without start codes or trailing zero bytes."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    units = []
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        unit = data[s:e].rstrip(b"\x00")
        if unit:
            units.append(unit)
    return units


def is_slice(unit):
    return unit[0] & 0x1F in (1, 5)


def starts_picture(unit):
    """A slice whose first macroblock is 0 (first_mb_in_slice, ue(v), codes 0 as a single 1 bit)."""
    return len(unit) > 1 and bool(unit[1] & 0x80)


def pictures_of(units):
    """Units grouped into pictures: parameter sets and SEI go with the next slice, a slice that does
    not start a picture with the one before."""
    pictures = []
    pending = []
    for unit in units:
        if is_slice(unit) and not starts_picture(unit) and pictures and not pending:
            pictures[-1].append(unit)
            continue
        pending.append(unit)
        if is_slice(unit):
            pictures.append(pending)
            pending = []
    return pictures


class Clip:
    """Pictures of one clip, each a list of units."""

    def __init__(self, path):
        with open(path, "rb") as f:
            units = split_nals(f.read())
        self.pictures = pictures_of(units)
        self.sps = next(u for u in units if u[0] & 0x1F == 7)
        self.pps = next(u for u in units if u[0] & 0x1F == 8)
        self.keys = [i for i, p in enumerate(self.pictures) if any(u[0] & 0x1F == 5 for u in p)]

    def is_key(self, index):
        return index in self.keys

    def sprop(self):
        return "%s,%s" % (base64.b64encode(self.sps).decode(), base64.b64encode(self.pps).decode())

    def next_key(self, index):
        for k in self.keys:
            if k > index:
                return k
        return self.keys[0]


class Session:
    """One client connection of one camera."""

    def __init__(self, camera, sock, number):
        self.camera = camera
        self.sock = sock
        self.number = number
        self.buf = b""
        self.write_lock = threading.Lock()
        self.closed = threading.Event()
        self.udp = None
        self.client_port = None
        self.tcp = False
        self.streamer = None
        self.nonce = secrets.token_hex(8)
        self.stale_done = False

    # ---- RTSP requests

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 65536 or not self.fill():
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        words = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        try:
            length = min(int(headers.get("content-length", "0")), 65536)
        except ValueError:
            length = 0
        while len(self.buf) < length:
            if not self.fill():
                return None
        self.buf = self.buf[length:]
        return {"method": words[0], "url": words[1] if len(words) > 1 else "", "headers": headers}

    def fill(self):
        while not self.closed.is_set():
            readable, _, _ = select.select([self.sock], [], [], 0.5)
            if readable:
                try:
                    data = self.sock.recv(65536)
                except OSError:
                    return False
                if not data:
                    return False
                self.buf += data
                return True
        return False

    def send(self, data):
        with self.write_lock:
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                self.closed.set()
                return False

    def hang_up(self):
        self.closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def reply(self, request, status="200 OK", headers=(), body=""):
        text = "RTSP/1.0 %s\r\nCSeq: %s\r\n" % (status, request["headers"].get("cseq", "0"))
        for h in headers:
            text += h + "\r\n"
        if body:
            text += "Content-Length: %d\r\n" % len(body.encode("latin-1"))
        text += "\r\n" + body
        return self.send(text.encode("latin-1"))

    def authorized(self, request):
        """Digest for the stale-nonce camera: the first nonce's correct answer is called stale once."""
        cfg = self.camera.digest
        if self.camera.mode != "stale_nonce" or cfg is None:
            return True
        digest = {"user": cfg["user"], "password": cfg["password"], "realm": "Soak"}
        stale = False
        if scripted_peer.digest_ok(request, digest, self.nonce):
            if self.stale_done:
                return True
            self.stale_done = True
            self.nonce = secrets.token_hex(8)
            stale = True
            count(FAULTS, "stale_nonce")
        challenge = 'Digest realm="Soak", nonce="%s"%s' % (self.nonce, ", stale=true" if stale else "")
        self.reply(request, "401 Unauthorized", ["WWW-Authenticate: " + challenge])
        return False

    def run(self):
        mode = self.camera.mode
        try:
            if mode == "stall" and self.number % 2 == 1:
                count(FAULTS, "stall_unanswered")
                while self.read_request() is not None:
                    pass
                return
            while not self.closed.is_set():
                request = self.read_request()
                if request is None:
                    return
                if not self.authorized(request):
                    continue
                if not self.answer(request):
                    return
        finally:
            self.closed.set()
            if self.streamer is not None:
                self.streamer.join(5)
            for s in (self.sock, self.udp):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

    def answer(self, request):
        method = request["method"]
        mode = self.camera.mode
        base = request["url"].split("?")[0].rstrip("/")
        if method == "OPTIONS":
            return self.reply(request, headers=["Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER"])
        if method == "DESCRIBE":
            sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Soak\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                   "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e;sprop-parameter-sets=%s\r\n"
                   "a=control:trackID=1\r\n" % self.camera.clips[0].sprop())
            return self.reply(request, headers=["Content-Type: application/sdp", "Content-Base: %s/" % base], body=sdp)
        if method == "SETUP":
            if mode == "503" and self.number % 2 == 0:
                count(FAULTS, "503_setup")
                return self.reply(request, "503 Service Unavailable")
            transport = request["headers"].get("transport", "")
            if "interleaved" in transport:
                self.tcp = True
                answer = "RTP/AVP/TCP;unicast;interleaved=0-1"
            else:
                ports = [p for p in transport.split(";") if p.startswith("client_port=")]
                if not ports:
                    return self.reply(request, "461 Unsupported Transport")
                self.client_port = int(ports[0].split("=")[1].split("-")[0])
                self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
                self.udp.bind(("127.0.0.1", 0))
                server = self.udp.getsockname()[1]
                answer = "RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d" % (
                    self.client_port, self.client_port + 1, server, server + 1)
            return self.reply(request, headers=["Transport: " + answer, "Session: %08d;timeout=60" % (self.number + 1)])
        if method == "PLAY":
            if mode == "503":
                count(FAULTS, "503_play")
                return self.reply(request, "503 Service Unavailable")
            streamer = Streamer(self)
            self.reply(request, headers=["Session: %08d" % (self.number + 1), "Range: npt=0.000-",
                                         "RTP-Info: url=%s/trackID=1;seq=%d;rtptime=%d" %
                                         (base, streamer.seq, streamer.timestamp)])
            if mode == "stall":
                count(FAULTS, "stall_after_play")
                return True
            self.streamer = threading.Thread(target=streamer.run, daemon=True)
            self.streamer.start()
            return True
        if method == "TEARDOWN":
            self.reply(request, headers=["Session: %08d" % (self.number + 1)])
            return False
        # GET_PARAMETER, SET_PARAMETER and anything else: a keep-alive.
        return self.reply(request, headers=["Session: %08d" % (self.number + 1)])

    # ---- media

    def send_packet(self, packet):
        if self.tcp:
            return self.send(b"$\x00" + struct.pack(">H", len(packet)) + packet)
        try:
            self.udp.sendto(packet, ("127.0.0.1", self.client_port))
        except OSError:
            pass
        return not self.closed.is_set()


class Streamer:
    """Sends a camera's clips as RTP at 25 pictures a second, with the camera's faults."""

    def __init__(self, session):
        self.session = session
        self.camera = session.camera
        self.clip = 0
        self.index = 0
        self.seq = random.randrange(65536)
        self.ssrc = random.getrandbits(32)
        self.timestamp = random.getrandbits(32)
        self.sent_pictures = 0

    def packets(self, units, drop=None):
        """RTP packets of one picture; drop names a fragment of the first fragmented slice to leave out."""
        out = []
        dropped = False
        for n, unit in enumerate(units):
            last_unit = n == len(units) - 1
            if len(unit) <= MTU:
                out.append((unit, last_unit))
                continue
            header, body = unit[0], unit[1:]
            pieces = [body[i:i + MTU] for i in range(0, len(body), MTU)]
            for k, piece in enumerate(pieces):
                start, end = k == 0, k == len(pieces) - 1
                fu = bytes([(header & 0xE0) | 28, (0x80 if start else 0) | (0x40 if end else 0) | (header & 0x1F)])
                lose = (drop is not None and not dropped and is_slice(unit)
                        and ((drop == "start" and start) or (drop == "end" and end)))
                out.append((None if lose else fu + piece, last_unit and end))
            if drop is not None and is_slice(unit):
                dropped = True
        return out

    def send_picture(self, units, drop=None, paced=False):
        sent = 0
        for payload, marker in self.packets(units, drop):
            self.seq = (self.seq + 1) & 0xFFFF
            if payload is None:
                continue  # lost on the way: its sequence number is skipped
            header = struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 96, self.seq, self.timestamp, self.ssrc)
            if not self.session.send_packet(header + payload):
                return False
            sent += 1
            if paced and not self.session.tcp and sent % 64 == 0:
                time.sleep(0.002)
        return True

    def fault_picture(self, clip, index):
        """A picture in the middle of a group whose slice is fragmented (for lost fragments)."""
        pictures = clip.pictures
        for k in range(index, len(pictures)):
            if clip.is_key(k):
                break
            if len(pictures[k][-1]) > MTU:
                return k
        return None

    def run(self):
        session = self.session
        mode = self.camera.mode
        faults = [f for f in STREAM_FAULTS if (f != "garbage" or session.tcp)
                  and (f != "picture_8mb" or len(self.camera.clips) > 2)]
        next_fault = 0
        pending = None  # the fault for the current group, if any
        started = time.monotonic()
        due = started
        groups = 0
        while not session.closed.is_set():
            clip = self.camera.clips[self.clip]
            units = clip.pictures[self.index]
            key = clip.is_key(self.index)
            if key:
                groups += 1
                if mode == "stream" and groups % 2 == 0:
                    pending = faults[next_fault % len(faults)]
                    next_fault += 1
                    if pending == "resolution_change":
                        self.clip = 1 - self.clip
                        self.index = 0
                        clip = self.camera.clips[self.clip]
                        units = clip.pictures[0]
                        count(FAULTS, pending)
                        pending = None
                    elif pending == "ssrc_change":
                        self.ssrc = random.getrandbits(32)
                        self.seq = random.randrange(65536)
                        count(FAULTS, pending)
                        pending = None
                    elif pending == "timestamp_jump":
                        self.timestamp = (self.timestamp + random.choice([CLOCK * 3600, -CLOCK * 60, CLOCK * 40000])) \
                            & 0xFFFFFFFF
                        count(FAULTS, pending)
                        pending = None
            drop = None
            big = False
            if pending in DAMAGING and not key and self.index == self.fault_picture(clip, self.index):
                if pending == "lost_fu_start":
                    drop = "start"
                elif pending == "lost_fu_end":
                    drop = "end"
                elif pending == "au_8mb":
                    filler = b"\x0c" + b"\xff" * (BIG_UNIT - 2) + b"\x80"
                    units = units + [filler]
                    big = True
                elif pending == "picture_8mb":
                    units = self.camera.clips[2].pictures[0]
                    big = True
            ok = self.send_picture(units, drop, paced=big)
            if not ok:
                return
            self.sent_pictures += 1
            count(FRAMES, self.camera.name)
            if pending in DAMAGING and (drop or big or (pending == "garbage" and not key)):
                if pending == "garbage":
                    junk = bytes(random.choice([b for b in range(256) if b != 0x24])
                                 for _ in range(random.randrange(1, 700)))
                    session.send(junk)
                count(FAULTS, pending)
                pending = None
                self.index = clip.next_key(self.index)
            else:
                self.index = (self.index + 1) % len(clip.pictures)
            self.timestamp = (self.timestamp + CLOCK // FPS) & 0xFFFFFFFF
            if mode == "close_after_first_frame":
                count(FAULTS, mode)
                time.sleep(0.05)
                session.hang_up()
                return
            if mode == "stale_nonce" and time.monotonic() - started > 4:
                count(FAULTS, "stale_nonce_close")
                session.hang_up()
                return
            due += 1.0 / FPS
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            elif delay < -1:
                due = time.monotonic()


class Camera:
    def __init__(self, config, clips, digest):
        self.name = config["name"]
        self.mode = config["mode"]
        self.clips = clips
        self.digest = digest
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        if self.mode == "refuse":
            # Bound and closed again: the port is known and nothing answers on it.
            self.listener.close()
            self.listener = None
        else:
            self.listener.listen(16)
            threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            number = self.connections
            self.connections += 1
            count(CONNECTIONS, self.name)
            threading.Thread(target=Session(self, sock, number).run, daemon=True).start()


def main(argv):
    config = json.loads(argv[0])
    clips = [Clip(path) for path in config["clips"]]
    cameras = [Camera(c, clips, config.get("digest")) for c in config["cameras"]]
    print(json.dumps({c.name: c.port for c in cameras}), flush=True)
    for line in sys.stdin:
        if line.strip() == "stats":
            with LOCK:
                print(json.dumps({"faults": FAULTS, "connections": CONNECTIONS, "frames": FRAMES}), flush=True)
    return 0
