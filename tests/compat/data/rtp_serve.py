#!/usr/bin/python3
"""An RTSP server on loopback serving one mount made from a GStreamer launch line, for the RTP tests.

  rtp_serve.py --launch "( ... name=pay0 ... name=pay1 ... )" [--path /test]

Prints "PORT <n>" once it listens (it asks for port 0) and runs until its standard input closes.
Run it with Debian's /usr/bin/python3 (GObject introspection).
"""

import argparse
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def not_seekable(pad, info):
    # A camera cannot seek, and the server refuses PLAY for a live pipeline that says it can.
    query = info.get_query()
    if query is not None and query.type == Gst.QueryType.SEEKING:
        query.set_seeking(Gst.Format.TIME, False, 0, -1)
        return Gst.PadProbeReturn.HANDLED
    return Gst.PadProbeReturn.OK


def on_media_configure(factory, media):
    element = media.get_element()
    for i in range(4):
        pay = element.get_by_name("pay%d" % i)
        if pay is not None:
            pay.get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM, not_seekable)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launch", required=True)
    parser.add_argument("--path", default="/test")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(args.launch)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP)
    factory.connect("media-configure", on_media_configure)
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
