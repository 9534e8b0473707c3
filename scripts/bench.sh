#!/usr/bin/env bash
# Benchmarks (not part of CI): the RTP-level framing of our RTP source and packet handler, side
# by side with GStreamer's rtph264depay/rtph265depay on the same packets; then the N-stream
# receive benchmark (tools/bench/nstream.py): the whole plug-in (in a lean host that counts frames,
# with N simulated cameras), our RTSP inputs alone in one loop, ffmpeg -c copy and GStreamer, N
# streams of the 1080p H.264 clip over RTSP/TCP from a lean server, in phase and in independent
# phases.
#
#   bash scripts/bench.sh            # build (BUILD_DIR, default build) and run
#   bash scripts/bench.sh --quick    # the N-stream table alone: N=16, independent phases, short
#                                    # windows (under a minute)
#   STREAMS=16,64 bash scripts/bench.sh    # other stream counts (default 16,64,128,256)
#   STREAMS= bash scripts/bench.sh         # the framing table only
#   NSTREAM_ARGS="--kinds ffmpeg,plug-in --phase independent --keep" bash scripts/bench.sh
#                                    # more options for nstream.py (--help lists them)
#
# Our figures come from media_rtp_framing_bench (Google Benchmark, i386 build); GStreamer's from
# gst-launch over the same packets in RFC 4571 framing, written to a file first (filesrc !
# rtpstreamdepay ! depay ! fakesink), less the same pipeline without the depayloader, so that both
# count the depayloading alone; both sides in CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
QUICK=0
for arg in "$@"; do
    case "$arg" in
    --quick) QUICK=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
    esac
done
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j 6 --target media_rtp_framing_bench rtsp_receive_bench Torvane torvane_bench_host >/dev/null
BENCH="$BUILD_DIR/tests/media/media_rtp_framing_bench"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

"$BENCH" --dump "$WORK"
STREAMS=${STREAMS-16,64,128,256}
NSTREAM_ARGS=${NSTREAM_ARGS-}
if [ "$QUICK" = 1 ]; then
    STREAMS=16
    NSTREAM_ARGS="--phase independent --warmup 2 --window 4 $NSTREAM_ARGS"
fi
nstream() {
    echo "N-stream receive (CPU % of one core, RSS and descriptors per stream; 'plug-in' is the whole plug-in"
    echo "in a lean host that counts frames, with its simulated cameras; 'inputs' our RTSP inputs alone in one"
    echo "processing loop, without the device layer):"
    # shellcheck disable=SC2086
    /usr/bin/python3 tools/bench/nstream.py --packets "$WORK/rtp_h264_1080p_4M.rtp" \
        --receiver "$BUILD_DIR/tests/rtsp/rtsp_receive_bench" --host "$BUILD_DIR/tools/bench/torvane_bench_host" \
        --plugin "$BUILD_DIR/plugin/libTorvane.so" --streams "$STREAMS" $NSTREAM_ARGS
}
if [ "$QUICK" = 1 ]; then
    nstream
    exit 0
fi

# One stream, measured in five rounds, each of: GStreamer with the depayloader, GStreamer without it,
# and ours (three short runs). Prints the least CPU microseconds of each GStreamer pipeline (user and
# system, all threads) and our least ns per packet. Rounds that alternate, CPU time on both sides
# (ours is Google Benchmark's) and the least of each let the load of a shared machine weigh on all
# alike. GStreamer's packets come from a file in the page cache, not a pipe: a producer writing into
# a pipe is slower than the depayloader, and then both pipelines measure the producer.
measure() { # file name pipeline-with pipeline-without
    python3 - "$BENCH" "$WORK" "$@" <<'EOF'
import json, resource, shlex, subprocess, sys
bench, work, path, name, pipelines = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
best = [None] * len(pipelines)
ours = None
for _ in range(5):
    for i, pipeline in enumerate(pipelines):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "blocksize=1048576", "!"]
                       + shlex.split(pipeline), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best[i] = t if best[i] is None else min(best[i], t)
    out = subprocess.run([bench, "--from", work, "--benchmark_filter=^" + name + "$", "--benchmark_format=json",
                          "--benchmark_min_time=0.2", "--benchmark_repetitions=3"],
                         capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            ns = b["ns_per_packet"] * 1e9
            ours = ns if ours is None else min(ours, ns)
print(" ".join(str(int(t * 1e6)) for t in best), ours)
EOF
}

printf '%-24s %10s %10s %10s %12s %12s %8s\n' stream packets "ns/pkt" "GB/s" "gst ns/pkt" "gst GB/s" ratio
for codec_file in "$WORK"/*.codec; do
    name=$(basename "$codec_file" .codec)
    read -r codec packets bytes _ <"$codec_file"
    depay=$([ "$codec" = H264 ] && echo rtph264depay || echo rtph265depay)
    # Enough repeats that process start-up is small beside the work (about 300000 packets).
    reps=$(( 300000 / packets + 1 ))
    caps="application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=$codec,payload=96"
    src="$caps ! rtpstreamdepay"
    "$BENCH" --from "$WORK" --play "$name" "$reps" >"$WORK/play.rtp"
    cat "$WORK/play.rtp" >/dev/null  # into the page cache
    read -r full base ours_ns < <(measure "$WORK/play.rtp" "$name" "$src ! $depay ! fakesink sync=false" \
        "$src ! fakesink sync=false")
    rm -f "$WORK/play.rtp"
    read -r line < <(python3 - "$ours_ns" "$full" "$base" "$packets" "$bytes" "$reps" <<'EOF'
import sys
ours_ns, full, base, packets, payload, reps = map(float, sys.argv[1:])
n = packets * reps
full, base = full / 1e6, base / 1e6  # microseconds to seconds
ours_gbs = payload / (ours_ns * packets) * 1e9 / 2**30
if full <= base:
    # On a loaded machine the pipeline without the depayloader can take longer than the one with it:
    # no figure for GStreamer rather than a nonsense one.
    print(f"{packets:.0f} {ours_ns:.0f} {ours_gbs:.2f} - - -")
    sys.exit(0)
gst_ns = (full - base) * 1e9 / n
gst_gbs = payload * reps / (full - base) / 2**30
print(f"{packets:.0f} {ours_ns:.0f} {ours_gbs:.2f} {gst_ns:.0f} {gst_gbs:.2f} {gst_ns / ours_ns:.1f}")
EOF
)
    read -r p o og g gg r <<<"$line"
    [ "$r" = - ] || r="${r}x"
    printf '%-24s %10s %10s %10s %12s %12s %8s\n' "$name" "$p" "$o" "$og" "$g" "$gg" "$r"
done
echo "(ours: i386 build, in-memory RTP packets through the RTP source and packet handler; GStreamer: host build)"

if [ -n "$STREAMS" ]; then
    echo
    nstream
fi
