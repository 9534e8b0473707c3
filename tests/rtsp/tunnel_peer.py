#!/usr/bin/python3
"""A scripted RTSP-over-HTTP tunnel server on loopback for the tunnel tests.

It serves what the GStreamer server cannot show: chunked POST bodies, HTTP authentication and
redirects on the GET, '$' frames split across writes and chunks, a GET that closes mid-stream and a
POST that fails midway. The media are a short H.264 clip (made once with ffmpeg) and a µ-law tone,
sent as interleaved RTP on the GET stream after PLAY.

Prints "PORT <n>" once it listens, then one line per event ("GET <path> <version>", "POST <path>
<encoding>", "AUTH <scheme> ok|bad", "RTSP <method>", "CLOSE GET", ...), and exits when standard
input closes.

  tunnel_peer.py --scenario plain|chunked|digest|basic|redirect|downgrade|forbidden|split|getclose|postfail
                 [--user U] [--password P] [--tls CERT KEY] [--log FILE]

The event lines also go to FILE as they happen, for tests that watch them while the peer runs.
"""

import argparse
import audioop
import base64
import hashlib
import math
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "rtspserver"))
import tls_front  # noqa: E402

LOCK = threading.Lock()
LOG = None


def say(text):
    with LOCK:
        print(text, flush=True)
        if LOG:
            LOG.write(text + "\n")
            LOG.flush()


def make_clip():
    """H.264 access units (lists of NAL units) of a 2 s clip at 10 pictures per second."""
    with tempfile.TemporaryDirectory(prefix="tunnel_peer_") as folder:
        path = os.path.join(folder, "clip.264")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                        "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-bf", "0",
                        "-x264-params", "sliced-threads=0:threads=1", "-pix_fmt", "yuv420p", "-f", "h264", path],
                       check=True)
        data = open(path, "rb").read()
    nals = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        start = i + 3
        j = data.find(b"\x00\x00\x01", start)
        end = len(data) if j < 0 else j
        nal = data[start:end].rstrip(b"\x00") if j >= 0 else data[start:end]
        if nal:
            nals.append(nal)
        i = j
    units, current = [], []
    for nal in nals:
        current.append(nal)
        if nal[0] & 0x1F in (1, 5):
            units.append(current)
            current = []
    sps = next(n for n in nals if n[0] & 0x1F == 7)
    pps = next(n for n in nals if n[0] & 0x1F == 8)
    return units, sps, pps


UNITS, SPS, PPS = None, None, None


def rtp_packets(seq, timestamp, nal, marker, pt=96, ssrc=0x11223344, mtu=1200):
    out = []
    if len(nal) <= mtu:
        payloads = [nal]
    else:
        head = nal[0]
        body = nal[1:]
        payloads = []
        for k in range(0, len(body), mtu):
            piece = body[k:k + mtu]
            s = 0x80 if k == 0 else 0
            e = 0x40 if k + mtu >= len(body) else 0
            payloads.append(bytes([(head & 0xE0) | 28, s | e | (head & 0x1F)]) + piece)
    for n, payload in enumerate(payloads):
        m = 0x80 if marker and n == len(payloads) - 1 else 0
        out.append(struct.pack("!BBHII", 0x80, m | pt, seq & 0xFFFF, timestamp & 0xFFFFFFFF, ssrc) + payload)
        seq += 1
    return out, seq


def tone(samples_done, count):
    pcm = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * (samples_done + k) / 8000)))
                   for k in range(count))
    return audioop.lin2ulaw(pcm, 2)


class Session:
    def __init__(self, cookie):
        self.cookie = cookie
        self.get = None          # the GET connection
        self.get_chunked = False
        self.playing = threading.Event()
        self.closed = threading.Event()
        self.write_lock = threading.Lock()
        self.channels = (0, 1, 2, 3)


SESSIONS = {}
COUNTS = {"GET": 0, "POST": 0, "PLAY": 0}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None, b""
        data += piece
        if len(data) > 65536:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def header(head, name):
    for line in head.split("\r\n")[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            if k.strip().lower() == name.lower():
                return v.strip()
    return None


def check_auth(args, head, method, path):
    """None when the request is authorised, else the 401 challenge header."""
    if args.scenario == "digest":
        challenge = 'Digest realm="tunnel", nonce="%s", qop="auth", algorithm=MD5' % "abc123nonce"
        value = header(head, "Authorization")
        if not value or not value.startswith("Digest "):
            return challenge
        fields = {}
        for part in value[7:].split(","):
            if "=" in part:
                k, v = part.strip().split("=", 1)
                fields[k] = v.strip('"')
        ha1 = hashlib.md5(("%s:tunnel:%s" % (args.user, args.password)).encode()).hexdigest()
        ha2 = hashlib.md5(("%s:%s" % (method, fields.get("uri", ""))).encode()).hexdigest()
        expect = hashlib.md5(("%s:%s:%s:%s:%s:%s" % (ha1, fields.get("nonce"), fields.get("nc"), fields.get("cnonce"),
                                                      fields.get("qop"), ha2)).encode()).hexdigest()
        ok = fields.get("username") == args.user and fields.get("response") == expect
        say("AUTH digest %s" % ("ok" if ok else "bad"))
        return None if ok else challenge
    if args.scenario == "basic":
        challenge = 'Basic realm="tunnel"'
        value = header(head, "Authorization")
        if not value or not value.startswith("Basic "):
            return challenge
        ok = base64.b64decode(value[6:]).decode() == "%s:%s" % (args.user, args.password)
        say("AUTH basic %s" % ("ok" if ok else "bad"))
        return None if ok else challenge
    return None


def send_get(session, data, split=False):
    """Writes stream bytes on the GET, as chunks when the reply is chunked; split cuts them small."""
    conn = session.get
    pieces = [data]
    if split:
        pieces = []
        k = 0
        sizes = (1, 3, 2, 7, 5, 11)
        n = 0
        while k < len(data):
            step = sizes[n % len(sizes)]
            pieces.append(data[k:k + step])
            k += step
            n += 1
    with session.write_lock:
        for piece in pieces:
            if session.get_chunked:
                conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                conn.sendall(piece)
            if split:
                time.sleep(0.0005)


def rtsp_reply(session, cseq, extra="", body=""):
    text = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s" % (cseq, extra)
    if body:
        text += "Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
    text += "\r\n" + body
    send_get(session, text.encode(), split=ARGS.scenario == "split")


def sdp():
    sprop = base64.b64encode(SPS).decode() + "," + base64.b64encode(PPS).decode()
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=tunnel\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s\r\na=control:trackID=0\r\n"
            "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n") % (SPS[1:4].hex(), sprop)


def handle_request(session, text):
    head = text.split("\r\n\r\n", 1)[0]
    method = head.split(" ", 1)[0]
    cseq = header(head, "CSeq") or "0"
    say("RTSP %s" % method)
    if method == "OPTIONS":
        rtsp_reply(session, cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n")
    elif method == "DESCRIBE":
        rtsp_reply(session, cseq, "Content-Base: rtsp://127.0.0.1/stream/\r\n", sdp())
    elif method == "SETUP":
        transport = header(head, "Transport") or "RTP/AVP/TCP;unicast;interleaved=0-1"
        rtsp_reply(session, cseq, "Transport: %s\r\nSession: 4711;timeout=60\r\n" % transport)
    elif method == "PLAY":
        COUNTS["PLAY"] += 1
        rtsp_reply(session, cseq, "Session: 4711\r\n")
        if ARGS.scenario == "postfail" and COUNTS["PLAY"] == 1:
            threading.Thread(target=fail_post_later, args=(session,), daemon=True).start()
        session.playing.set()
    else:
        rtsp_reply(session, cseq, "Session: 4711\r\n")


def fail_post_later(session):
    time.sleep(1.0)
    say("FAIL POST")
    try:
        session.post.sendall(b"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
        session.post.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def stream(session):
    """Sends the clip in a loop once PLAY came; the getclose scenario cuts the first stream short."""
    session.playing.wait()
    seq, aseq, ts, samples, sent = 0, 0, 0, 0, 0
    split = ARGS.scenario == "split"
    try:
        while not session.closed.is_set():
            for unit in UNITS:
                frame = b""
                for n, nal in enumerate(unit):
                    packets, seq = rtp_packets(seq, ts, nal, n == len(unit) - 1)
                    for p in packets:
                        frame += b"$" + bytes([0]) + struct.pack("!H", len(p)) + p
                audio = struct.pack("!BBHII", 0x80, 0, aseq & 0xFFFF, samples, 0x55667788) + tone(samples, 800)
                aseq += 1
                samples += 800
                frame += b"$" + bytes([2]) + struct.pack("!H", len(audio)) + audio
                if ARGS.scenario == "getclose" and COUNTS["GET"] == 1 and sent >= 15:
                    # Half a frame, then the connection goes.
                    send_get(session, frame[:len(frame) // 2])
                    say("CLOSE GET")
                    session.get.shutdown(socket.SHUT_RDWR)
                    session.get.close()
                    return
                send_get(session, frame, split=split)
                sent += 1
                ts += 9000
                time.sleep(0.1)
    except OSError:
        say("GET gone")


def serve_get(args, conn, head, path):
    cookie = header(head, "x-sessioncookie")
    version = head.split("\r\n")[0].rsplit(" ", 1)[-1]
    COUNTS["GET"] += 1
    say("GET %s %s cookie=%s" % (path, version, cookie))
    if args.scenario == "redirect" and path != "/moved":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n")
        return False
    if args.scenario == "forbidden":
        # The server refuses the tunnel outright: an answer, and nothing will ever come on it.
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return False
    if args.scenario == "downgrade":
        # From https to plain http on the same port: a secure tunnel must not follow.
        location = "http://127.0.0.1:%d/moved" % conn.getsockname()[1]
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % location.encode())
        return False
    challenge = check_auth(args, head, "GET", path)
    if challenge:
        body = b"authorisation needed"
        conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\nContent-Length: %d\r\n\r\n" %
                     (challenge.encode(), len(body)) + body)
        return False
    session = Session(cookie)
    SESSIONS[cookie] = session
    session.get = conn
    session.get_chunked = args.scenario in ("chunked", "split")
    if session.get_chunked:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                     b"Transfer-Encoding: chunked\r\nCache-Control: no-cache\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                     b"Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n")
    stream(session)
    return True


def plain(conn, rest):
    if rest:
        yield rest
    while True:
        piece = conn.recv(4096)
        if not piece:
            return
        yield piece


def serve_post(args, conn, head, path, rest):
    cookie = header(head, "x-sessioncookie")
    chunked = (header(head, "Transfer-Encoding") or "").lower() == "chunked"
    COUNTS["POST"] += 1
    say("POST %s %s auth=%s" % (path, "chunked" if chunked else "length=%s" % header(head, "Content-Length"),
                                 "yes" if header(head, "Authorization") else "no"))
    challenge = check_auth(args, head, "POST", path)
    if challenge:
        conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\nContent-Length: 0\r\n\r\n" %
                     challenge.encode())
        return False
    session = None
    for _ in range(100):
        session = SESSIONS.get(cookie)
        if session:
            break
        time.sleep(0.02)
    if session is None:
        conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return True
    session.post = conn
    text, decoded = b"", b""
    for piece in (tls_front.chunks(conn, rest) if chunked else plain(conn, rest)):
        text += piece
        usable = len(text) - len(text) % 4
        decoded += base64.b64decode(text[:usable])
        text = text[usable:]
        while True:
            if decoded.startswith(b"$"):
                if len(decoded) < 4:
                    break
                length = struct.unpack("!H", decoded[2:4])[0]
                if len(decoded) < 4 + length:
                    break
                decoded = decoded[4 + length:]
                continue
            end = decoded.find(b"\r\n\r\n")
            if end < 0:
                break
            head_text = decoded[:end].decode("latin-1")
            length = int(header(head_text, "Content-Length") or 0)
            if len(decoded) < end + 4 + length:
                break
            handle_request(session, decoded[:end + 4 + length].decode("latin-1"))
            decoded = decoded[end + 4 + length:]
    say("POST ended")
    return True


def serve(args, conn):
    try:
        while True:
            head, rest = read_head(conn)
            if head is None:
                return
            method, path = head.split(" ", 2)[:2]
            if method == "GET":
                if serve_get(args, conn, head, path):
                    return
                continue  # keep-alive: the next request on the same connection
            if method == "POST":
                if serve_post(args, conn, head, path, rest):
                    return
                continue
            conn.sendall(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
    except (OSError, ssl.SSLError, ValueError) as e:
        say("ERROR %s" % e)
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    global ARGS, UNITS, SPS, PPS
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", default="plain")
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="pass")
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--log")
    ARGS = parser.parse_args()
    global LOG
    if ARGS.log:
        LOG = open(ARGS.log, "w")
    UNITS, SPS, PPS = make_clip()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    context = None
    if ARGS.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
    say("PORT %d" % listener.getsockname()[1])

    def accept():
        while True:
            conn, _ = listener.accept()
            if context:
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError) as e:
                    say("TLS refused %s" % e)
                    continue
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=serve, args=(ARGS, conn), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
