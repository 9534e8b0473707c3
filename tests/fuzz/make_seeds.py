#!/usr/bin/python3
"""Makes the fuzz targets' seed corpora (corpus/<target>/) from real peers' output.

The RTSP replies, SDP, Digest challenge, interleaved stream and RTP packets come from the GStreamer
RTSP server (tools/rtspserver/serve.py) asked over TCP by a minimal client; the parameter sets from
ffmpeg's encoders. Host documents and alert streams are written out as the host and the cameras
send them. Run it with Debian's /usr/bin/python3 after changing what a target reads; keep the
corpora small (each file a few kilobytes).
"""

import hashlib
import os
import re
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVE = os.path.join(ROOT, "tools", "rtspserver", "serve.py")
MAX_SEED = 6000


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def read_reply(sock, pending):
    """One RTSP reply (headers and body) from the socket; interleaved frames before it are skipped."""
    while True:
        while pending.startswith(b"$") and len(pending) >= 4:
            size = struct.unpack(">H", pending[2:4])[0]
            if len(pending) < 4 + size:
                break
            pending = pending[4 + size:]
        end = pending.find(b"\r\n\r\n")
        if not pending.startswith(b"$") and end >= 0:
            head = pending[:end + 4]
            m = re.search(rb"Content-Length:\s*(\d+)", head, re.I)
            total = end + 4 + (int(m.group(1)) if m else 0)
            if len(pending) >= total:
                return pending[:total], pending[total:]
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("server closed")
        pending += chunk


def digest(user, password, realm, nonce, method, uri):
    h = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1, ha2 = h(f"{user}:{realm}:{password}"), h(f"{method}:{uri}")
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
            f'response="{h(f"{ha1}:{nonce}:{ha2}")}"')


def session(video, audio):
    """Replies, SDP, challenge and one second of interleaved data of one mount."""
    server = subprocess.Popen([sys.executable, SERVE, "--video", video, "--audio", audio, "--auth", "digest",
                               "--width", "64", "--height", "48", "--fps", "10"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        url = f"rtsp://127.0.0.1:{port}/test"
        replies, pending, cseq, auth = [], b"", 0, None

        def ask(method, target, headers=""):
            nonlocal pending, cseq
            cseq += 1
            extra = f"Authorization: {digest('user', 'pass', realm, nonce, method, target)}\r\n" if auth else ""
            sock.sendall(f"{method} {target} RTSP/1.0\r\nCSeq: {cseq}\r\n{headers}{extra}\r\n".encode())
            reply, pending = read_reply(sock, pending)
            replies.append(reply)
            return reply

        realm = nonce = None
        ask("OPTIONS", url)
        reply = ask("DESCRIBE", url, "Accept: application/sdp\r\n")
        challenge = re.search(rb"WWW-Authenticate: (.*)\r\n", reply).group(1)
        realm = re.search(rb'realm="([^"]*)"', challenge).group(1).decode()
        nonce = re.search(rb'nonce="([^"]*)"', challenge).group(1).decode()
        auth = True
        reply = ask("DESCRIBE", url, "Accept: application/sdp\r\n")
        sdp = reply[reply.find(b"\r\n\r\n") + 4:]
        controls = [c for c in re.findall(rb"a=control:(\S+)", sdp) if c != b"*"]
        session_id = None
        for i, control in enumerate(c.decode() for c in controls):
            target = control if control.startswith("rtsp:") else f"{url}/{control}"
            extra = f"Session: {session_id}\r\n" if session_id else ""
            reply = ask("SETUP", target, f"Transport: RTP/AVP/TCP;unicast;interleaved={2 * i}-{2 * i + 1}\r\n{extra}")
            m = re.search(rb"Session: ([^;\r]+)", reply)
            if not m:
                raise RuntimeError(reply.decode(errors="replace"))
            session_id = m.group(1).decode()
        ask("PLAY", url, f"Session: {session_id}\r\nRange: npt=0.000-\r\n")
        stream = pending
        deadline = time.time() + 1.5
        while time.time() < deadline and len(stream) < 200000:
            try:
                stream += sock.recv(65536)
            except socket.timeout:
                break
        sock.close()
        return replies, sdp, challenge, stream
    finally:
        server.stdin.close()
        server.wait(timeout=10)


def frames(stream, channel):
    """The payloads of complete interleaved frames on one channel."""
    out, at = [], 0
    while at + 4 <= len(stream) and stream[at] == 0x24:
        size = struct.unpack(">H", stream[at + 2:at + 4])[0]
        if at + 4 + size > len(stream):
            break
        if stream[at + 1] == channel:
            out.append(stream[at + 4:at + 4 + size])
        at += 4 + size
    return out


def records(packets):
    """Length-prefixed packets, as many whole ones as fit in a seed."""
    out = b""
    for p in packets:
        if len(out) + 2 + len(p) > MAX_SEED:
            break
        out += struct.pack(">H", len(p)) + p
    return out


def pieces(data, n=255):
    """The stream cut as the client and framer targets read it: a byte n, then 1 + 4n bytes."""
    out, size = b"", 1 + 4 * n
    for at in range(0, len(data), size):
        out += bytes([n]) + data[at:at + size]
    return out


def rtsp_seeds():
    for video, audio, rtp_target, audio_target in [("h264", "aac", "rtp_h264", "rtp_aac"), ("h265", "none", "rtp_h265", None),
                                                   ("jpeg", "none", "rtp_jpeg", None), ("mpeg4", "none", "rtp_mpeg4", None)]:
        replies, sdp, challenge, stream = session(video, audio)
        put("rtsp_message", f"{video}-replies", b"".join(replies)[:MAX_SEED])
        put("rtsp_client", f"{video}-replies", pieces(b"".join(replies))[:MAX_SEED])
        put("sdp", f"{video}-{audio}.sdp", sdp)
        put("digest", "gstreamer-challenge", challenge + b"\n")
        put("interleaved", f"{video}-stream", pieces(stream[:MAX_SEED]))
        packets = frames(stream, 0)
        put(rtp_target, "gstreamer-start", records(packets))
        put(rtp_target, "gstreamer-middle", records(packets[len(packets) // 2:]))
        if audio_target:
            put(audio_target, "gstreamer", records(frames(stream, 2)))


def parameter_set_seeds():
    for encoder, fmt in [("libx264", "h264"), ("libx265 -x265-params log-level=none", "hevc")]:
        es = subprocess.run(f"ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 2 "
                            f"-pix_fmt yuv420p -c:v {encoder} -f {fmt} -", shell=True, check=True,
                            stdout=subprocess.PIPE).stdout
        put("parameter_sets", f"ffmpeg-{fmt}", es[:MAX_SEED])


HOST_DOCUMENTS = {
    # A configuration document with two devices, then a command for one of them.
    "configure": b"\x00\x00<?xml ?><Qarn Delta=\"1\"><Devices ID=\"3473408\" SecondsPerConnect=\"30\">"
                 b"<Device Number=\"2\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"8080\" username=\"admin\" "
                 b"password=\"pw\" HttpConfigOption=\"1\"><Camera Number=\"1\" Enabled=\"1\" Resolution=\"640x360\" "
                 b"FrameRate=\"25\" Codec=\"H264\"/></Device><Device Number=\"9\" ipAddress=\"127.0.0.2\"/></Devices>"
                 b"<Analytics ID=\"3473408\"><Device Number=\"2\"/></Analytics></Qarn>",
    "command": b"\x01\x00<?xml ?><Qarn><Devices ID=\"3473408\"><Device Number=\"2\"><Camera Number=\"1\">"
               b"<Ptz Pan=\"0.5\" Tilt=\"-0.2\" Zoom=\"0\"/></Camera><Output Number=\"1\" State=\"1\"/>"
               b"</Device></Devices></Qarn>",
    "raw-data": b"\x02\x02\xff\xf1\x50\x80\x02\x1f\xfc\x21\x00\x49\x90\x02\x19\x00\x23\x80",
}

ALERTS = {
    "isapi-motion": (b"Content-Type: multipart/mixed; boundary=boundary\r\n"
                     b"\x20--boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: 480\r\n\r\n"
                     b"<EventNotificationAlert version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">"
                     b"<ipAddress>127.0.0.1</ipAddress><portNo>80</portNo><protocol>HTTP</protocol>"
                     b"<channelID>1</channelID><dateTime>2024-01-31T23:59:59+08:00</dateTime><activePostCount>1"
                     b"</activePostCount><eventType>VMD</eventType><eventState>active</eventState>"
                     b"<eventDescription>Motion alarm</eventDescription></EventNotificationAlert>\r\n"
                     b"\x30--boundary\r\nContent-Type: application/xml\r\n\r\n<EventNotificationAlert version=\"2.0\">"
                     b"<channelID>2</channelID><dateTime>2024-01-31T23:59:59</dateTime><activePostCount>3"
                     b"</activePostCount><eventType>linedetection</eventType><eventState>inactive</eventState>"
                     b"</EventNotificationAlert>\r\n"),
    "heartbeat-videoloss-io": (b"Content-Type: multipart/mixed; boundary=MIME_boundary\r\n"
                               b"\x10--MIME_boundary\r\nContent-Type: application/xml\r\n\r\n<EventNotificationAlert>"
                               b"<eventType>videoloss</eventType><eventState>inactive</eventState>"
                               b"<channelID>1</channelID></EventNotificationAlert>\r\n"
                               b"\x10--MIME_boundary\r\nContent-Type: application/xml\r\n\r\n<EventNotificationAlert>"
                               b"<eventType>IO</eventType><inputIOPortID>1</inputIOPortID><eventState>active"
                               b"</eventState><dateTime>2024-02-29T00:00:00Z</dateTime></EventNotificationAlert>\r\n"),
}


def main():
    rtsp_seeds()
    parameter_set_seeds()
    for name, data in HOST_DOCUMENTS.items():
        put("host_documents", name, data)
    for name, data in ALERTS.items():
        put("alert_stream", name, data)


if __name__ == "__main__":
    main()
