#!/usr/bin/python3
"""A GStreamer RTSP server on loopback for the RTSP input tests.

Serves one mount per video/audio pair (/<video>_<audio>, e.g. /h264_pcmu, /jpeg_none), built only
when a client asks for it, and one shared media per mount. Prints "PORT <n>" once it listens, then
one "REQ <method> <client id>" line per RTSP request it receives, and exits when standard input
closes. Run it with Debian's /usr/bin/python3 (GObject introspection).

MPEG-4 pictures get their times back from the encoder's input (avenc_mpeg4 here gives them none, and
a synchronised server never sends such pictures), as in tools/rtspserver/serve.py.

  input_server.py [--auth none|digest] [--user U] [--password P] [--session-timeout S]
"""

import argparse
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "rtspserver"))
from serve import restamp_encoder  # noqa: E402

VIDEO = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 bframes=0 ! "
            "h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 config-interval=0",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! h265parse config-interval=-1 ! "
            "rtph265pay name=pay0 pt=96 config-interval=0",
    "jpeg": "jpegenc quality=50 ! rtpjpegpay name=pay0 pt=26",
    # The encoder's pictures get the times of its input (restamp_encoder).
    "mpeg4": "avenc_mpeg4 name=mpeg4enc gop-size=10 ! mpeg4videoparse config-interval=-1 ! "
             "rtpmp4vpay name=pay0 pt=96 max-ptime=1",
}

AUDIO = {
    "pcmu": "mulawenc ! rtppcmupay name=pay1 pt=0",
    "pcma": "alawenc ! rtppcmapay name=pay1 pt=8",
    "l16": "audioconvert ! audio/x-raw,format=S16BE,rate=8000,channels=1 ! rtpL16pay name=pay1 pt=97",
    "g726": "audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1 ! avenc_g726 bitrate=32000 ! "
            "rtpg726pay name=pay1 pt=98 force-aal2=false",
    "aac": "audioconvert ! avenc_aac ! rtpmp4gpay name=pay1 pt=99",
}


def launch_line(video, audio):
    parts = []
    if video != "none":
        parts.append("videotestsrc is-live=1 pattern=ball ! video/x-raw,format=I420,width=160,height=128,framerate=10/1 ! "
                     + VIDEO[video])
    if audio != "none":
        pay = AUDIO[audio]
        if video == "none":
            pay = pay.replace("name=pay1", "name=pay0")
        parts.append("audiotestsrc is-live=1 wave=sine freq=440 samplesperbuffer=400 ! "
                     "audio/x-raw,rate=8000,channels=1 ! " + pay)
    return "( " + " ".join(parts) + " )"


def not_seekable(pad, info):
    # Test sources claim to seek; a camera cannot, and the server refuses PLAY for a seekable live
    # pipeline it cannot seek.
    query = info.get_query()
    if query is not None and query.type == Gst.QueryType.SEEKING:
        query.set_seeking(Gst.Format.TIME, False, 0, -1)
        return Gst.PadProbeReturn.HANDLED
    return Gst.PadProbeReturn.OK


def on_media_configure(factory, media):
    element = media.get_element()
    encoder = element.get_by_name("mpeg4enc")
    if encoder is not None:
        restamp_encoder(encoder)
    for i in range(4):
        pay = element.get_by_name("pay%d" % i)
        if pay is not None:
            pay.get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM, not_seekable)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--auth", default="none", choices=["none", "digest"])
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="pass")
    parser.add_argument("--session-timeout", type=int, default=0)
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")

    auth = None
    if args.auth == "digest":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        auth.add_digest(args.user, args.password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)

    mounts = server.get_mount_points()
    for video in list(VIDEO) + ["none"]:
        for audio in list(AUDIO) + ["none"]:
            if video == "none" and audio == "none":
                continue
            factory = GstRtspServer.RTSPMediaFactory()
            factory.set_launch(launch_line(video, audio))
            factory.set_shared(True)
            factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP)
            factory.connect("media-configure", on_media_configure)
            if auth is not None:
                factory.add_role_from_structure(Gst.Structure.new_from_string(
                    "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
            mounts.add_factory("/%s_%s" % (video, audio), factory)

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
        for method in ("options", "describe", "setup", "play", "teardown", "get-parameter", "set-parameter"):
            client.connect(method + "-request", request_logger(method.upper().replace("-", "_")))
        client.connect("new-session", on_new_session)

    server.connect("client-connected", on_client)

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
