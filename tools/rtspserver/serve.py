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
import sys

import gstserver
from gstserver import Gst, GstRtspServer

ENCODER_OPTIONS = {
    "h264": "key-int-max=25",
    "h265": "key-int-max=25",
}

BACKCHANNEL = ("( capsfilter caps=\"application/x-rtp,media=audio,payload=0,clock-rate=8000,encoding-name=PCMU\" "
               "name=depay_backchannel ! rtppcmudepay ! fakesink async=false )")


def launch_line(args):
    return gstserver.launch_line(args.video, args.audio,
                                 gstserver.video_source(args.width, args.height, args.fps),
                                 gstserver.audio_source(), ENCODER_OPTIONS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--path", default="/test")
    parser.add_argument("--video", default="h264", choices=gstserver.VIDEO_CODECS + ["none"])
    parser.add_argument("--audio", default="none", choices=gstserver.AUDIO_CODECS + ["none"])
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
    server = gstserver.make_server()
    auth = gstserver.install_auth(server, args.auth, args.user, args.password)
    if args.backchannel:
        factory = GstRtspServer.RTSPOnvifMediaFactory()
        factory.set_backchannel_launch(BACKCHANNEL)
    else:
        factory = GstRtspServer.RTSPMediaFactory()
    gstserver.configure_factory(factory, launch_line(args), args.shared, auth)
    server.get_mount_points().add_factory(args.path, factory)
    return gstserver.run(server)


if __name__ == "__main__":
    sys.exit(main())
