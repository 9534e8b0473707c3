#!/usr/bin/python3
"""A GStreamer RTSP server on loopback for tests.

Prints "PORT <n>" on stdout once it listens (port 0 is asked for, so runs never collide), serves one
mount until its standard input closes, and exits. Run it with Debian's /usr/bin/python3 (GObject
introspection).

  serve.py [--path /test] [--video h264|h265|jpeg|mpeg4|none] [--audio none|pcmu|pcma|l16|g726|aac]
           [--auth none|basic|digest] [--user U] [--password P] [--backchannel] [--shared]
           [--width W] [--height H] [--fps N]
"""

import argparse
import collections
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = {
    "h264": "x264enc tune=zerolatency key-int-max=25 bframes=0 ! h264parse config-interval=-1 ! "
            "rtph264pay name=pay0 pt=96 config-interval=0",
    "h265": "x265enc tune=zerolatency key-int-max=25 ! h265parse config-interval=-1 ! "
            "rtph265pay name=pay0 pt=96 config-interval=0",
    "jpeg": "jpegenc ! rtpjpegpay name=pay0 pt=26",
    # The encoder's timestamps are restamped from its input (see restamp_encoder).
    "mpeg4": "avenc_mpeg4 name=mpeg4enc ! mpeg4videoparse config-interval=-1 ! rtpmp4vpay name=pay0 pt=96 max-ptime=1",
}

AUDIO = {
    "pcmu": "mulawenc ! rtppcmupay name=pay1 pt=0",
    "pcma": "alawenc ! rtppcmapay name=pay1 pt=8",
    "l16": "audioconvert ! audio/x-raw,format=S16BE,rate=8000,channels=1 ! rtpL16pay name=pay1 pt=97",
    "g726": "audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1 ! avenc_g726 bitrate=32000 ! "
            "rtpg726pay name=pay1 pt=98 force-aal2=false",
    "aac": "audioconvert ! avenc_aac ! rtpmp4gpay name=pay1 pt=99",
}


def launch_line(args):
    parts = []
    if args.video != "none":
        # jpegenc would otherwise pick a format that rtpjpegpay cannot send ("Invalid component").
        parts.append("videotestsrc is-live=1 ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! %s"
                     % (args.width, args.height, args.fps, VIDEO[args.video]))
    if args.audio != "none":
        pay = AUDIO[args.audio]
        if args.video == "none":
            pay = pay.replace("name=pay1", "name=pay0")
        parts.append("audiotestsrc is-live=1 wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! " + pay)
    return "( " + " ".join(parts) + " )"


def not_seekable(pad, info):
    # Test sources say they can seek; a camera cannot, and the server refuses PLAY for a seekable
    # live pipeline it cannot seek: answer the seeking query as a camera would.
    query = info.get_query()
    if query is not None and query.type == Gst.QueryType.SEEKING:
        query.set_seeking(Gst.Format.TIME, False, 0, -1)
        return Gst.PadProbeReturn.HANDLED
    return Gst.PadProbeReturn.OK


def restamp_encoder(encoder):
    """Gives the encoder's pictures the times of the pictures it was fed.

    avenc_mpeg4 on these machines puts a meaningless time on its first picture and none on the
    others, and a synchronised server never sends pictures without a time. Without B pictures (its
    default) every picture in gives one picture out, in order. The encoder moves its output
    segment (by 1000 hours, room for negative decoding times), so the times move with it.
    """
    pending = collections.deque(maxlen=64)
    starts = {"in": 0, "out": 0}

    def segment_start(side):
        def probe(pad, info):
            event = info.get_event()
            if event is not None and event.type == Gst.EventType.SEGMENT:
                starts[side] = event.parse_segment().start
            return Gst.PadProbeReturn.OK
        return probe

    def note(pad, info):
        pending.append(info.get_buffer().pts)
        return Gst.PadProbeReturn.OK

    def stamp(pad, info):
        if pending:
            pts = pending.popleft()
            if pts != Gst.CLOCK_TIME_NONE:
                buffer = info.get_buffer()
                buffer.pts = pts - starts["in"] + starts["out"]
                buffer.dts = buffer.pts
        return Gst.PadProbeReturn.OK

    sink = encoder.get_static_pad("sink")
    src = encoder.get_static_pad("src")
    sink.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, segment_start("in"))
    src.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, segment_start("out"))
    sink.add_probe(Gst.PadProbeType.BUFFER, note)
    src.add_probe(Gst.PadProbeType.BUFFER, stamp)


def on_media_configure(factory, media):
    element = media.get_element()
    encoder = element.get_by_name("mpeg4enc")
    if encoder is not None:
        restamp_encoder(encoder)
    for i in range(4):
        pay = element.get_by_name("pay%d" % i)
        if pay is None:
            continue
        pad = pay.get_static_pad("src")
        pad.add_probe(Gst.PadProbeType.QUERY_UPSTREAM, not_seekable)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--path", default="/test")
    parser.add_argument("--video", default="h264", choices=sorted(VIDEO) + ["none"])
    parser.add_argument("--audio", default="none", choices=sorted(AUDIO) + ["none"])
    parser.add_argument("--auth", default="none", choices=["none", "basic", "digest"])
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="pass")
    parser.add_argument("--backchannel", action="store_true")
    parser.add_argument("--shared", action="store_true")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--fps", type=int, default=25)
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")

    if args.backchannel:
        factory = GstRtspServer.RTSPOnvifMediaFactory()
        factory.set_backchannel_launch(
            "( capsfilter caps=\"application/x-rtp,media=audio,payload=0,clock-rate=8000,encoding-name=PCMU\" "
            "name=depay_backchannel ! rtppcmudepay ! fakesink async=false )")
    else:
        factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(args))
    factory.set_shared(args.shared)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP)
    factory.connect("media-configure", on_media_configure)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.new_from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))

    server.get_mount_points().add_factory(args.path, factory)
    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print("ERROR cannot listen", flush=True)
        return 1
    print("PORT %d" % server.get_bound_port(), flush=True)

    def stdin_closed(fd, condition):
        try:
            if condition & GLib.IO_IN and os.read(fd, 4096):
                return True
        except OSError:
            pass
        loop.quit()
        return False

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, stdin_closed)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
