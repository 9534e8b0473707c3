#!/usr/bin/python3
"""A GStreamer RTSP server on loopback for the RTSP input tests.

Serves one mount per video/audio pair (/<video>_<audio>, e.g. /h264_pcmu, /jpeg_none), built only
when a client asks for it, and one shared media per mount. Prints "PORT <n>" once it listens, then
one "REQ <method> <client id>" line per RTSP request it receives, and exits when standard input
closes. Run it with Debian's /usr/bin/python3 (GObject introspection).

With --replay every mount replays clips that ffmpeg makes once at start (see gstserver.Clips)
instead of running live sources and encoders, with a media of its own per client: many mounts at
once then cost the machine little, and its load can delay them but not make them lose a stream.

  input_server.py [--auth none|digest] [--user U] [--password P] [--session-timeout S] [--replay]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "rtspserver"))
import gstserver  # noqa: E402
from gstserver import Gst  # noqa: E402

# Small, fast pictures with a key picture every second keep the tests short.
ENCODER_OPTIONS = {
    "h264": "speed-preset=ultrafast key-int-max=10",
    "h265": "speed-preset=ultrafast key-int-max=10",
    "jpeg": "quality=50",
    "mpeg4": "gop-size=10",
}

METHODS = ("options", "describe", "setup", "play", "teardown", "get-parameter", "set-parameter")


# The pictures of the live sources, and of the clips: small, with a key picture every second.
WIDTH, HEIGHT, FPS, KEY_INTERVAL = 160, 128, 10, 10
# Longer than any test keeps a session.
CLIP_SECONDS = 120


def launch_line(video, audio, clips=None):
    # 400 samples of 8 kHz: 50 ms per audio frame, live or replayed.
    audio_src = gstserver.audio_source(samples_per_buffer=400) if clips is None else clips.audio_source(50)
    return gstserver.launch_line(video, audio, gstserver.video_source(WIDTH, HEIGHT, FPS, pattern="ball"),
                                 audio_src, ENCODER_OPTIONS, clips)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--auth", default="none", choices=["none", "digest"])
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="pass")
    parser.add_argument("--session-timeout", type=int, default=0)
    parser.add_argument("--replay", action="store_true")
    args = parser.parse_args()

    Gst.init(None)
    clips = (gstserver.Clips(gstserver.VIDEO_CODECS, WIDTH, HEIGHT, FPS, KEY_INTERVAL, CLIP_SECONDS)
             if args.replay else None)
    server = gstserver.make_server()
    auth = gstserver.install_auth(server, args.auth, args.user, args.password)

    mounts = server.get_mount_points()
    for video in gstserver.VIDEO_CODECS + ["none"]:
        for audio in gstserver.AUDIO_CODECS + ["none"]:
            if video == "none" and audio == "none":
                continue
            mounts.add_factory("/%s_%s" % (video, audio),
                               gstserver.make_factory(launch_line(video, audio, clips), shared=clips is None,
                                                      auth=auth))

    counter = [0]

    def request_logger(name):
        def log(client, context):
            print("REQ %s %d" % (name, client.test_id), flush=True)
        return log

    def on_new_session(client, session):
        if args.session_timeout > 0:
            session.set_timeout(args.session_timeout)

    def on_client(server_, client):
        counter[0] += 1
        client.test_id = counter[0]
        for method in METHODS:
            client.connect(method + "-request", request_logger(method.upper().replace("-", "_")))
        client.connect("new-session", on_new_session)

    server.connect("client-connected", on_client)
    try:
        return gstserver.run(server)
    finally:
        if clips is not None:
            clips.remove()


if __name__ == "__main__":
    sys.exit(main())
