#!/usr/bin/python3
"""An RTSP server on loopback serving one mount made from a GStreamer launch line, for the RTP tests.

  rtp_serve.py --launch "( ... name=pay0 ... name=pay1 ... )" [--path /test]

Prints "PORT <n>" once it listens (it asks for port 0) and runs until its standard input closes.
Run it with Debian's /usr/bin/python3 (GObject introspection).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "rtspserver"))
import gstserver  # noqa: E402
from gstserver import Gst  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launch", required=True)
    parser.add_argument("--path", default="/test")
    args = parser.parse_args()

    Gst.init(None)
    server = gstserver.make_server()
    server.get_mount_points().add_factory(args.path, gstserver.make_factory(args.launch))
    return gstserver.run(server)


if __name__ == "__main__":
    sys.exit(main())
