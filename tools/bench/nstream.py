#!/usr/bin/python3
"""N-stream receive benchmark: N RTSP-over-TCP streams of one clip received by the whole plug-in (the
shared library in a lean host that counts frames, N configured cameras whose HTTP APIs the device
simulator answers), by our RTSP inputs alone (one loop in one process, no devices), by N
`ffmpeg -c copy` processes and by N GStreamer clients (rtspsrc ! rtph264depay ! fakesink), measured in
the same run against the same lean server. Prints CPU % of one core, RSS and descriptors per stream,
and the ratios to ffmpeg; for the plug-in also the frames each stream received in the measured window
against the pictures sent, and the cameras that never delivered.

  nstream.py --packets FILE.rtp --receiver rtsp_receive_bench --host torvane_bench_host
             --plugin libTorvane.so [--streams 16,64] [--phase both] [--kinds ffmpeg,plug-in]

The open-files soft limit is raised to the hard limit for the run (both are printed): on this
machine's usual soft limit of 1024 the plug-in runs out of descriptors long before 256 cameras.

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
import resource
import signal
import subprocess
import sys
import threading
import time

import plugin_receiver

FPS = 25
KINDS = ["ffmpeg", "plug-in", "inputs", "gstreamer"]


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
        self.pictures_written = 0  # the pump thread only adds; readers see a whole int

    def written(self):
        """Pictures written to all sessions so far (a session whose socket is full is not written to)."""
        return self.pictures_written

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
            url = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "rtsp://127.0.0.1/"
            extra = "Content-Type: application/sdp\r\nContent-Base: %s/\r\n" % url.rstrip("/")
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
                        self.pictures_written += 1
                    sent += 1
                s["sent"] = sent


def serve(pictures, phase, ready):
    loop = asyncio.new_event_loop()
    server = Server(pictures, phase)

    async def main():
        srv = await asyncio.start_server(server.handle, "127.0.0.1", 0, backlog=1024)
        ready.append((srv.sockets[0].getsockname()[1], server))
        await server.pump()

    loop.run_until_complete(main())


def raise_open_files():
    """Soft limit up to the hard one, for this process and the receivers it starts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    raised = soft
    if hard == resource.RLIM_INFINITY or hard > soft:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            raised = hard
        except (ValueError, OSError):
            pass
    name = lambda v: "unlimited" if v == resource.RLIM_INFINITY else str(v)
    print("open files: soft limit %s, raised to %s (hard limit %s)" % (name(soft), name(raised), name(hard)))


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


def plugin_row(phase, n, args, port, server, ffmpeg_cpu):
    r = plugin_receiver.measure(n, port, server, args.host, args.plugin, args.window, proc_stats, FPS,
                                keep=args.keep)
    ratio = "%9.2fx" % (r.cpu / ffmpeg_cpu) if ffmpeg_cpu else "%10s" % "-"
    print("%-12s %5d %-10s %9.1f %10.2f %8.1f %s" % (phase, n, "plug-in", r.cpu, r.rss_mib / n, r.fds / float(n), ratio),
          flush=True)
    # What the window's figures stand on: every addressable camera must have delivered all along.
    started = "all delivering after %.0f s" % r.startup if r.startup is not None else "NOT all delivering"
    print("%-12s %5s %-10s   %d of %d streams live in %.0f s; frames per stream min %d median %d of %d sent; "
          "%d of %d pictures sent received; %s; %d error lines, %d out of descriptors%s" %
          ("", "", "", r.live, r.expected_streams, args.window, r.frames_min, r.frames_median, r.frames_expected,
           r.received, r.sent, started, r.errors, r.emfile, "; work folder " + r.work if r.work else ""), flush=True)
    if n > r.expected_streams:
        print("%-12s %5s %-10s   (camera %d and above have no address for their frames)" %
              ("", "", "", r.expected_streams + 1), flush=True)
    if r.ended is not None:
        print("%-12s %5s %-10s   the host ENDED with status %d before the window closed" % ("", "", "", r.ended),
              flush=True)
    for problem in r.problems:
        print("%-12s %5s %-10s   %s" % ("", "", "", problem), flush=True)


def main():
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)  # clients that hang up mid-picture
    ap = argparse.ArgumentParser()
    ap.add_argument("--packets", required=True)
    ap.add_argument("--receiver", help="rtsp_receive_bench: our RTSP inputs alone")
    ap.add_argument("--host", help="torvane_bench_host: the whole plug-in (with --plugin)")
    ap.add_argument("--plugin", help="libTorvane.so")
    ap.add_argument("--streams", default="16,64,128,256")
    ap.add_argument("--phase", default="both", choices=["in", "independent", "both"])
    ap.add_argument("--kinds", default=",".join(KINDS), help="receivers to measure, of " + ",".join(KINDS))
    ap.add_argument("--warmup", type=float, default=4.0)
    ap.add_argument("--window", type=float, default=8.0)
    ap.add_argument("--keep", action="store_true", help="keep the plug-in's work folders (its log)")
    args = ap.parse_args()
    kinds = [k for k in args.kinds.split(",") if k]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        ap.error("unknown receiver %s" % ",".join(unknown))
    if "inputs" in kinds and not args.receiver:
        ap.error("the inputs receiver needs --receiver")
    if "plug-in" in kinds and not (args.host and args.plugin):
        ap.error("the plug-in receiver needs --host and --plugin")
    raise_open_files()
    pictures = read_packets(args.packets)
    phases = ["in", "independent"] if args.phase == "both" else [args.phase]
    print("%-12s %5s %-10s %9s %10s %8s %10s" % ("phase", "N", "receiver", "CPU %", "RSS MiB/s", "fds/s", "vs ffmpeg"))
    for phase in phases:
        ready = []
        threading.Thread(target=serve, args=(pictures, phase, ready), daemon=True).start()
        while not ready:
            time.sleep(0.05)
        port, server = ready[0]
        url = "rtsp://127.0.0.1:%d/s" % port
        for n in [int(x) for x in args.streams.split(",")]:
            seconds = args.warmup + args.window + 2
            commands = {
                "ffmpeg": [["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-c", "copy",
                            "-f", "null", "-"]] * n,
                "inputs": [[args.receiver, str(port), "s", str(n), str(seconds)]],
                "gstreamer": [["gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp", "latency=0",
                               "!", "rtph264depay", "!", "fakesink", "sync=false"]] * n,
            }
            results = {}
            for name in kinds:
                if name == "plug-in":
                    plugin_row(phase, n, args, port, server, results.get("ffmpeg"))
                    continue
                cpu, rss, fds, alive, out = measure(commands[name], args.warmup, args.window, name == "inputs")
                results[name] = cpu
                note = ""
                if name == "inputs":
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
