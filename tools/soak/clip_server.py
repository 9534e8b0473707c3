#!/usr/bin/python3
"""The soak's good camera: the GStreamer RTSP server replaying an H.264 clip, without a live encoder.

    clip_server.py --clip FILE [--path /Streaming/Channels/101] [--auth none|basic|digest] [--user U]
                   [--password P] [--fps 25]

The clip (Annex-B, one slice a picture, parameter sets before each key picture) is read once; its
pictures go into the pipeline in a loop, one every 1/fps seconds, stamped as they enter, as a
camera's encoder would hand them on. Prints "PORT <n>" once it listens and serves until standard
input closes. Run it with Debian's /usr/bin/python3 (GObject introspection).
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "rtspserver"))
import fault_peer  # noqa: E402
import gstserver  # noqa: E402
from gstserver import GLib, Gst  # noqa: E402

LAUNCH = ("( appsrc name=clipsrc is-live=true do-timestamp=true format=time max-buffers=8 leaky-type=downstream "
          "caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
          + gstserver.VIDEO_PAYLOADERS["h264"] + " )")


class Feeder:
    """Pushes the clip's pictures into one media's source while that media lives."""

    def __init__(self, pictures, fps):
        self.pictures = pictures
        self.fps = fps

    def on_media_configure(self, factory, media):
        source = media.get_element().get_by_name("clipsrc")
        state = {"next": 0, "alive": True}

        def push():
            if not state["alive"]:
                return False
            data = self.pictures[state["next"]]
            state["next"] = (state["next"] + 1) % len(self.pictures)
            result = source.emit("push-buffer", Gst.Buffer.new_wrapped(data))
            # Flushing until the media plays; any other failure means the media is gone.
            return result in (Gst.FlowReturn.OK, Gst.FlowReturn.FLUSHING)

        GLib.timeout_add(max(1, 1000 // self.fps), push)
        media.connect("unprepared", lambda *_: state.update(alive=False))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clip", required=True)
    parser.add_argument("--path", default="/Streaming/Channels/101")
    parser.add_argument("--auth", default="none", choices=["none", "basic", "digest"])
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="pass")
    parser.add_argument("--fps", type=int, default=25)
    args = parser.parse_args()

    clip = fault_peer.Clip(args.clip)
    pictures = [b"".join(b"\x00\x00\x00\x01" + unit for unit in picture) for picture in clip.pictures]
    Gst.init(None)
    server = gstserver.make_server()
    auth = gstserver.install_auth(server, args.auth, args.user, args.password)
    factory = gstserver.make_factory(LAUNCH, shared=True, auth=auth)
    factory.connect("media-configure", Feeder(pictures, args.fps).on_media_configure)
    server.get_mount_points().add_factory(args.path, factory)
    return gstserver.run(server)


if __name__ == "__main__":
    sys.exit(main())
