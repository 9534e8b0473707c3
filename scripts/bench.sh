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
# gst-launch over the same packets in RFC 4571 framing (filesrc ! rtpstreamdepay ! depay ! fakesink),
# less the same pipeline without the depayloader, so that both count the depayloading alone.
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
"$BENCH" --from "$WORK" --benchmark_format=json --benchmark_min_time=1 >"$WORK/ours.json" 2>/dev/null

# Microseconds of one run of a gst-launch pipeline fed stream $2 repeated $3 times (numbered on as one
# stream) through a pipe, best of three.
gst_seconds() {
    local best=""
    for _ in 1 2 3; do
        local start end t
        start=${EPOCHREALTIME/./}
        "$BENCH" --from "$WORK" --play "$2" "$3" | gst-launch-1.0 -q $1 >/dev/null 2>&1
        end=${EPOCHREALTIME/./}
        t=$(( end - start ))
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    done
    echo "$best"  # microseconds
}

printf '%-24s %10s %10s %10s %12s %12s %8s\n' stream packets "ns/pkt" "GB/s" "gst ns/pkt" "gst GB/s" ratio
for codec_file in "$WORK"/*.codec; do
    name=$(basename "$codec_file" .codec)
    read -r codec packets bytes _ <"$codec_file"
    depay=$([ "$codec" = H264 ] && echo rtph264depay || echo rtph265depay)
    # Enough repeats that process start-up is small beside the work (about 300000 packets).
    reps=$(( 300000 / packets + 1 ))
    caps="application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=$codec,payload=96"
    src="fdsrc fd=0 blocksize=1048576 ! $caps ! rtpstreamdepay"
    full=$(gst_seconds "$src ! $depay ! fakesink sync=false" "$name" "$reps")
    base=$(gst_seconds "$src ! fakesink sync=false" "$name" "$reps")
    ours_ns=$(python3 -c "import json,sys; d=json.load(open('$WORK/ours.json')); print([b for b in d['benchmarks'] if b['name']=='$name'][0]['ns_per_packet'] * 1e9)")
    read -r line < <(python3 - "$ours_ns" "$full" "$base" "$packets" "$bytes" "$reps" <<'EOF'
import sys
ours_ns, full, base, packets, payload, reps = map(float, sys.argv[1:])
n = packets * reps
full, base = full / 1e6, base / 1e6  # microseconds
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
