"""Pieces of a GStreamer RTSP server on loopback for tests, shared by the test servers.

Pipelines per codec, the fixes test sources need before the server sends them as a camera would,
the listening socket (loopback, port 0, "PORT <n>" on stdout), authentication, and the main loop
that ends when standard input closes. Import it from a script run with Debian's /usr/bin/python3
(GObject introspection).
"""

import collections
import os
import shutil
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

# Encoders without options that differ between servers (key-frame interval, speed, quality): callers
# add those. The MPEG-4 encoder's pictures get the times of its input (see restamp_encoder).
VIDEO_ENCODERS = {
    "h264": "x264enc tune=zerolatency bframes=0",
    "h265": "x265enc tune=zerolatency",
    "jpeg": "jpegenc",
    "mpeg4": "avenc_mpeg4 name=mpeg4enc",
}

VIDEO_PAYLOADERS = {
    "h264": "h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 config-interval=0",
    "h265": "h265parse config-interval=-1 ! rtph265pay name=pay0 pt=96 config-interval=0",
    "jpeg": "rtpjpegpay name=pay0 pt=26",
    "mpeg4": "mpeg4videoparse config-interval=-1 ! rtpmp4vpay name=pay0 pt=96 max-ptime=1",
}

AUDIO = {
    "pcmu": "mulawenc ! rtppcmupay name=pay1 pt=0",
    "pcma": "alawenc ! rtppcmapay name=pay1 pt=8",
    "l16": "audioconvert ! audio/x-raw,format=S16BE,rate=8000,channels=1 ! rtpL16pay name=pay1 pt=97",
    "g726": "audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1 ! avenc_g726 bitrate=32000 ! "
            "rtpg726pay name=pay1 pt=98 force-aal2=false",
    "aac": "audioconvert ! avenc_aac ! rtpmp4gpay name=pay1 pt=99",
}

VIDEO_CODECS = sorted(VIDEO_ENCODERS)
AUDIO_CODECS = sorted(AUDIO)

# Grants a user with the "user" role access to every mount it is added to.
USER_ROLE = "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"


# ffmpeg's encoders for clips replayed instead of encoded live: no B pictures, as live.
CLIP_ENCODERS = {
    "h264": ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0"],
    "h265": ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "bframes=0:log-level=error"],
    # RTP/JPEG carries no Huffman tables: the receiver uses the standard ones (RFC 2435).
    "jpeg": ["-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p", "-huffman", "default"],
    "mpeg4": ["-c:v", "mpeg4", "-bf", "0"],
}


class Clips:
    """One clip per video codec and one of the 440 Hz tone, made by ffmpeg once (all at once, in a
    temporary folder) and then replayed by every mount.

    Replaying costs a demuxer and the payloader where a live encoder costs much more (x265 most of
    all), and a pipeline of files is not live: a machine loaded by other work delays its buffers
    but no live source drops them, so no mount loses its pictures or its audio. Cheap enough for a
    media per client, which also keeps clients from waiting on one another's shared media. Clips
    are not looped; they last seconds (pictures at fps per second, a key picture every
    key_interval).
    """

    def __init__(self, codecs, width, height, fps, key_interval, seconds):
        self.folder = tempfile.mkdtemp(prefix="gstserver_clips_")
        self.paths = {}
        self.tone = os.path.join(self.folder, "tone.wav")
        jobs = [("tone", self.tone, subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
             "-t", str(seconds), "-ac", "1", "-c:a", "pcm_s16le", self.tone], stdin=subprocess.DEVNULL))]
        for codec in codecs:
            path = os.path.join(self.folder, codec + ".mkv")
            command = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc2=size=%dx%d:rate=%d" % (width, height, fps), "-t", str(seconds)]
            command += CLIP_ENCODERS[codec] + ["-g", str(key_interval), "-f", "matroska", path]
            jobs.append((codec, path, subprocess.Popen(command, stdin=subprocess.DEVNULL)))
        failed = [codec for codec, path, job in jobs if job.wait() != 0]
        if failed:
            self.remove()
            raise RuntimeError("ffmpeg could not make the clips for " + ", ".join(failed))
        for codec, path, job in jobs:
            self.paths[codec] = path

    def source(self, codec):
        """Launch-line text that replays the codec's clip, ready for its payloader."""
        return "filesrc location=%s ! matroskademux" % self.paths[codec]

    def audio_source(self, buffer_ms):
        """The tone as audio_source gives it live (8 kHz mono), in buffers of buffer_ms."""
        return "filesrc location=%s ! wavparse ! audiobuffersplit output-buffer-duration=%d/1000" % (
            self.tone, buffer_ms)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def video_source(width, height, fps, pattern=None):
    # jpegenc would otherwise pick a format that rtpjpegpay cannot send ("Invalid component").
    return "videotestsrc is-live=1%s ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1" % (
        "" if pattern is None else " pattern=" + pattern, width, height, fps)


def audio_source(samples_per_buffer=None):
    return "audiotestsrc is-live=1 wave=sine freq=440%s ! audio/x-raw,rate=8000,channels=1" % (
        "" if samples_per_buffer is None else " samplesperbuffer=%d" % samples_per_buffer)


def video_branch(codec, encoder_options=""):
    encoder = VIDEO_ENCODERS[codec] + (" " + encoder_options if encoder_options else "")
    return encoder + " ! " + VIDEO_PAYLOADERS[codec]


def launch_line(video, audio, video_src, audio_src, encoder_options=None, clips=None):
    """One bin, video on pay0 and audio on pay1 (pay0 when there is no video); "none" leaves one out.

    encoder_options maps a video codec to options added to its encoder. With clips (a Clips) the
    video is replayed from its clip instead of encoded from video_src; give the clips' audio_source
    as audio_src too, so that the whole pipeline replays files.
    """
    parts = []
    if video != "none" and clips is not None:
        parts.append(clips.source(video) + " ! " + VIDEO_PAYLOADERS[video])
    elif video != "none":
        parts.append(video_src + " ! " + video_branch(video, (encoder_options or {}).get(video, "")))
    if audio != "none":
        pay = AUDIO[audio]
        if video == "none":
            pay = pay.replace("name=pay1", "name=pay0")
        parts.append(audio_src + " ! " + pay)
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
        if pay is not None:
            pay.get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM, not_seekable)


def make_server():
    """A server for loopback on a port the system picks (runs never collide). Call Gst.init first."""
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    return server


def configure_factory(factory, launch, shared=False, auth=None):
    """Sets a factory up to serve launch over TCP or UDP as a camera would; returns it."""
    factory.set_launch(launch)
    factory.set_shared(shared)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP)
    factory.connect("media-configure", on_media_configure)
    if auth is not None:
        factory.add_role_from_structure(Gst.Structure.new_from_string(USER_ROLE))
    return factory


def make_factory(launch, shared=False, auth=None):
    return configure_factory(GstRtspServer.RTSPMediaFactory(), launch, shared, auth)


def install_auth(server, method, user, password):
    """Asks for one user's password by method "basic" or "digest"; "none" asks nothing.

    Returns the authentication to pass to the factories (None for "none").
    """
    if method == "none":
        return None
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "user")
    if method == "basic":
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    elif method == "digest":
        auth.add_digest(user, password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    else:
        raise ValueError("unknown authentication method: %s" % method)
    server.set_auth(auth)
    return auth


def run(server):
    """Listens, prints "PORT <n>" (or "ERROR cannot listen"), and serves until standard input closes.

    Returns the process exit code.
    """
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
