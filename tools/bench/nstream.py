#!/usr/bin/python3
"""N-stream receive benchmark: N RTSP-over-TCP streams of one clip received by our RTSP inputs (one
loop in one process, a host that counts frames), by N `ffmpeg -c copy` processes and by N GStreamer
clients (rtspsrc ! rtph264depay ! fakesink), measured in the same run against the same lean server.
Prints CPU % of one core, RSS and descriptors per stream, and the ratios.

  nstream.py --packets FILE.rtp --receiver rtsp_receive_bench [--streams 16,64] [--phase both]

The server replays the clip's RTP packets (RFC 4571 file, marker on each picture's last packet) at
25 pictures per second to every session, numbered on across loops: "in" phase sends each picture to
every session at the same instant, "independent" gives each session a phase of its own within the
picture interval, as separately clocked cameras send.
"""

import argparse
import asyncio
import base64
import logging
import os
import random
import signal
import subprocess
import sys
import threading
import time

FPS = 25


def read_packets(path):
    data = open(path, "rb").read()
    packets, at = [], 0
    while at + 2 <= len(data):
        n = (data[at] << 8) | data[at + 1]
        packets.append(data[at + 2:at + 2 + n])
        at += 2 + n
    pictures, current = [], []
    for p in packets:
        current.append(p)
        if p[1] & 0x80:
            pictures.append(current)
            current = []
    return pictures


def sprop(pictures):
    sets = []
    for p in pictures[0]:
        t = p[12] & 0x1F
        if t in (7, 8):
            sets.append(base64.b64encode(p[12:]).decode())
    return ",".join(sets)


class Server:
    def __init__(self, pictures, phase):
        self.pictures = pictures
        self.phase = phase
        self.sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=%s\r\n"
                    "a=control:track1\r\n" % sprop(pictures))
        self.sessions = []

    async def handle(self, reader, writer):
        session = {"writer": writer, "playing": False, "seq": random.randrange(65536),
                   "offset": random.random() / FPS if self.phase == "independent" else 0.0}
        buf = b""
        try:
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                buf += chunk
                while True:
                    if buf[:1] == b"$":  # interleaved RTCP from the client
                        if len(buf) < 4:
                            break
                        n = (buf[2] << 8) | buf[3]
                        if len(buf) < 4 + n:
                            break
                        buf = buf[4 + n:]
                        continue
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    head, buf = buf[:end].decode(errors="replace"), buf[end + 4:]
                    self.answer(head, session, writer)
        except (ConnectionError, OSError):
            pass
        session["playing"] = False
        writer.close()

    def answer(self, head, session, writer):
        lines = head.split("\r\n")
        method = lines[0].split(" ")[0]
        cseq = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("cseq")), "0")
        extra, body = "", ""
        if method == "OPTIONS":
            extra = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n"
        elif method == "DESCRIBE":
            body = self.sdp
            extra = "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1/s/\r\n"
        elif method == "SETUP":
            extra = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 1234;timeout=60\r\n"
        elif method == "PLAY":
            extra = "Session: 1234\r\n"
        if body:
            extra += "Content-Length: %d\r\n" % len(body)
        writer.write(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n%s" % (cseq, extra, body)).encode())
        if method == "PLAY" and not session["playing"]:
            session["playing"] = True
            session["start"] = time.monotonic()
            self.sessions.append(session)

    def picture_bytes(self, session, k):
        out = []
        loop, index = divmod(k, len(self.pictures))
        base = (loop * len(self.pictures) * 3600) & 0xFFFFFFFF
        for p in self.pictures[index]:
            seq = session["seq"] = (session["seq"] + 1) & 0xFFFF
            ts = (int.from_bytes(p[4:8], "big") + base) & 0xFFFFFFFF
            out.append(b"$\x00" + len(p).to_bytes(2, "big") + p[:2] + seq.to_bytes(2, "big") + ts.to_bytes(4, "big")
                       + p[8:])
        return b"".join(out)

    async def pump(self):
        # One tick per picture interval, in slots: a session sends when its phase comes up.
        slots = 8
        t0 = time.monotonic()
        step = 0
        while True:
            step += 1
            await asyncio.sleep(max(0.0, t0 + step / (FPS * slots) - time.monotonic()))
            now = time.monotonic()
            for s in list(self.sessions):
                if not s["playing"]:
                    self.sessions.remove(s)
                    continue
                due = int((now - t0 - s["offset"]) * FPS)
                sent = s.setdefault("sent", due)
                while sent < due:
                    if s["writer"].transport.get_write_buffer_size() < 4 << 20:
                        s["writer"].write(self.picture_bytes(s, sent))
                    sent += 1
                s["sent"] = sent


def serve(pictures, phase, ready):
    loop = asyncio.new_event_loop()
    server = Server(pictures, phase)

    async def main():
        srv = await asyncio.start_server(server.handle, "127.0.0.1", 0, backlog=1024)
        ready.append(srv.sockets[0].getsockname()[1])
        await server.pump()

    loop.run_until_complete(main())


def proc_stats(pids):
    ticks, rss, fds = 0, 0, 0
    for pid in pids:
        try:
            fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
            for line in open("/proc/%d/status" % pid):
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
            fds += len(os.listdir("/proc/%d/fd" % pid))
        except (OSError, IndexError, ValueError):
            pass
    return ticks, rss, fds


def measure(commands, warmup, window, ends_itself=False):
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                              start_new_session=True) for c in commands]
    time.sleep(warmup)
    pids = [p.pid for p in procs]
    t1, _, _ = proc_stats(pids)
    time.sleep(window)
    t2, rss, fds = proc_stats(pids)
    alive = sum(p.poll() is None for p in procs)
    for p in procs:
        try:
            if not ends_itself:
                os.killpg(p.pid, signal.SIGINT)
        except OSError:
            pass
    out = b""
    for p in procs:
        try:
            o, _ = p.communicate(timeout=30)
            out += o or b""
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
    cpu = (t2 - t1) / os.sysconf("SC_CLK_TCK") / window * 100.0
    return cpu, rss / 1024.0, fds, alive, out.decode(errors="replace")


def main():
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)  # clients that hang up mid-picture
    ap = argparse.ArgumentParser()
    ap.add_argument("--packets", required=True)
    ap.add_argument("--receiver", required=True)
    ap.add_argument("--streams", default="16,64,128,256")
    ap.add_argument("--phase", default="both", choices=["in", "independent", "both"])
    ap.add_argument("--warmup", type=float, default=4.0)
    ap.add_argument("--window", type=float, default=8.0)
    args = ap.parse_args()
    pictures = read_packets(args.packets)
    phases = ["in", "independent"] if args.phase == "both" else [args.phase]
    print("%-12s %5s %-10s %9s %10s %8s %10s" % ("phase", "N", "receiver", "CPU %", "RSS MiB/s", "fds/s", "vs ffmpeg"))
    for phase in phases:
        ready = []
        threading.Thread(target=serve, args=(pictures, phase, ready), daemon=True).start()
        while not ready:
            time.sleep(0.05)
        url = "rtsp://127.0.0.1:%d/s" % ready[0]
        for n in [int(x) for x in args.streams.split(",")]:
            seconds = args.warmup + args.window + 2
            kinds = [
                ("ffmpeg", [["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-c", "copy",
                             "-f", "null", "-"]] * n),
                ("plug-in", [[args.receiver, str(ready[0]), "s", str(n), str(seconds)]]),
                ("gstreamer", [["gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp", "latency=0",
                                "!", "rtph264depay", "!", "fakesink", "sync=false"]] * n),
            ]
            results = {}
            for name, commands in kinds:
                cpu, rss, fds, alive, out = measure(commands, args.warmup, args.window, name == "plug-in")
                results[name] = cpu
                note = ""
                if name == "plug-in":
                    frames = [int(l.split()[1]) for l in out.splitlines() if l.startswith("FRAMES")]
                    refused = [l for l in out.splitlines() if l.startswith("DESCRIPTORS")]
                    if refused:
                        print("%-12s %5d %-10s %s" % (phase, n, name, refused[0].lower()), flush=True)
                        continue
                    expect = n * FPS * seconds
                    note = " frames %s of ~%d" % (frames[0] if frames else "?", expect)
                    if alive == 0:
                        note += " (ended early: descriptors?)"
                ratio = cpu / results["ffmpeg"] if name != "ffmpeg" and results.get("ffmpeg") else 1.0
                print("%-12s %5d %-10s %9.1f %10.2f %8.1f %9.2fx%s" %
                      (phase, n, name, cpu, rss / n, fds / float(n), ratio, note), flush=True)


if __name__ == "__main__":
    main()
