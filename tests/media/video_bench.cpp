// Throughput of the H.264 and H.265 framing on ffmpeg-made streams: ns per NAL unit, input bytes
// per second on one core, and heap allocations per delivered frame once the handler is warm.
//
//   media_video_bench [--benchmark_filter=...]
//
// Streams are encoded at start-up into a temporary folder (ffmpeg with libx264 and libx265).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StreamFixture.h"
#include "media/H264PacketHandler.h"
#include "media/H265PacketHandler.h"

#include "AllocationCounter.h"

namespace {

using fixture::Bytes;

// The units of one encoded stream in decoding order, with the sum of their sizes kept for the
// throughput figure.
struct Stream {
    std::vector<Bytes> units;
    size_t bytes = 0;
};

// The format is both ffmpeg's output format and, in RegisterAll, what picks the packet handler, so
// it has to agree with the encoder.
struct StreamSpec {
    const char* name;
    const char* encoder; // ffmpeg arguments after -c:v
    const char* format;
    int width, height, frames;
};

// The entries must outlive registration: the registered lambdas keep references to them and use
// them only when the benchmarks run. The small_nals entries raise the number of units per picture,
// which shows the cost per unit apart from the cost per byte.
const StreamSpec kSpecs[] = {
    {"h264_1080p_4M", "libx264 -preset veryfast -bf 0 -g 50 -b:v 4M -maxrate 4M -bufsize 4M", "h264", 1920, 1080, 50},
    {"h264_2160p_12M", "libx264 -preset ultrafast -bf 0 -g 50 -b:v 12M -maxrate 12M -bufsize 12M", "h264", 3840, 2160,
     25},
    {"h264_1080p_bframes", "libx264 -preset veryfast -bf 2 -g 50 -b:v 4M -maxrate 4M -bufsize 4M", "h264", 1920, 1080,
     50},
    {"h264_1080p_small_nals", "libx264 -preset veryfast -bf 0 -g 50 -b:v 4M -x264-params slice-max-size=1200", "h264",
     1920, 1080, 50},
    {"h265_1080p_2M", "libx265 -preset ultrafast -b:v 2M -x265-params log-level=error:bframes=0:keyint=50", "hevc",
     1920, 1080, 50},
    {"h265_1080p_bframes", "libx265 -preset ultrafast -b:v 2M -x265-params log-level=error:bframes=3:keyint=50", "hevc",
     1920, 1080, 50},
    {"h265_2160p_8M", "libx265 -preset ultrafast -b:v 8M -x265-params log-level=error:bframes=0:keyint=50", "hevc",
     3840, 2160, 25},
    {"h265_1080p_small_nals",
     "libx265 -preset ultrafast -b:v 2M -x265-params log-level=error:bframes=0:keyint=50:slices=8", "hevc", 1920, 1080,
     50},
};

// Encodes a stream on first use and keeps it by name, because the library may enter a benchmark
// several times while it looks for an iteration count. References into a std::map stay valid when
// others are added. A failed encode is kept too, as a stream without units, and is not tried
// again.
const Stream& GetStream(const StreamSpec& spec)
{
    static std::map<std::string, Stream> streams;
    auto it = streams.find(spec.name);
    if (it != streams.end())
        return it->second;
    fixture::TempDir dir;
    const std::string path = dir.File("stream.es");
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=" + std::to_string(spec.width) + "x" +
        std::to_string(spec.height) + ":rate=25,noise=alls=12:allf=t\" -frames:v " + std::to_string(spec.frames) +
        " -pix_fmt yuv420p -c:v " + spec.encoder + " -f " + spec.format + " '" + path + "'";
    // No exit status is asked for; a failure shows as an empty list of units, which BenchHandler
    // reports.
    fixture::RunCommand(command);
    Stream stream;
    stream.units = fixture::SplitAnnexB(fixture::ReadFile(path));
    for (const auto& unit : stream.units)
        stream.bytes += unit.size();
    return streams.emplace(spec.name, std::move(stream)).first->second;
}

template <typename Handler> void BenchHandler(benchmark::State& state, const StreamSpec& spec)
{
    const Stream& stream = GetStream(spec);
    if (stream.units.empty()) {
        state.SkipWithError("ffmpeg made no stream");
        return;
    }
    // The handler is given pointers to both buffers, so they are declared before it and destroyed
    // after it.
    MediaBuffer video("   Video Buffer", 262144, 4194304, 1.05f);
    MediaBuffer userData("Userdata Buffer", 256, 65536, 256u);
    Handler handler(&video);
    handler.SetUserDataBuffer(&userData);

    // Goes up by 40 with each unit, not each picture, and is not reset between passes, so the
    // handler sees time run forward when the stream starts over.
    uint64_t timestamp = 0;
    size_t frames = 0;
    auto feedAll = [&]() {
        for (const auto& unit : stream.units) {
            // As live555 does: the unit is received into the start of the video buffer.
            uint32_t granted = 0;
            // This copy is part of the timed pass, so the throughput covers moving the bytes into
            // the buffer as well as framing them.
            uint8_t* target = video.GetBuffer(static_cast<uint32_t>(unit.size()), &granted);
            std::memcpy(target, unit.data(), std::min<size_t>(granted, unit.size()));
            // Only a nonzero result counts as a delivered frame, so frames can be fewer than
            // units.
            if (handler.HandleFrame(static_cast<uint32_t>(unit.size()), timestamp += 40))
                ++frames;
        }
    };
    feedAll(); // warm-up: buffers, pooled frames and parameter sets reach their sizes

    // Drops what the warm-up counted, so allocations and frames both cover the timed passes alone.
    frames = 0;
    g_allocations = 0;
    for (auto _ : state) {
        // Counting is on only during the pass, which keeps allocations made between passes out of
        // the figure.
        g_counting = true;
        feedAll();
        g_counting = false;
    }
    const double units = static_cast<double>(stream.units.size()) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(stream.bytes * state.iterations()));
    // Rate and invert together give seconds per unit, and the library prints the small value with
    // a prefix. 1,000,000 units in 0.5 s are 2,000,000 per second, inverted 0.0000005 s, shown as
    // 500n.
    state.counters["ns_per_nal"] = benchmark::Counter(units, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["nals"] = static_cast<double>(stream.units.size());
    // A handler that delivered nothing reports 0 instead of dividing by zero.
    state.counters["allocs_per_frame"] = frames ? static_cast<double>(g_allocations) / static_cast<double>(frames) : 0;
    state.counters["avg_nal_bytes"] = static_cast<double>(stream.bytes) / static_cast<double>(stream.units.size());
}

void RegisterAll()
{
    for (const auto& spec : kSpecs) {
        // Made a std::string so that the text is compared and not two pointers. The handler type
        // is a template argument, hence one branch for each codec.
        if (std::string(spec.format) == "h264")
            benchmark::RegisterBenchmark(spec.name, [&spec](benchmark::State& s) {
                BenchHandler<H264PacketHandler>(s, spec);
            })->Unit(benchmark::kMicrosecond);
        else
            benchmark::RegisterBenchmark(spec.name, [&spec](benchmark::State& s) {
                BenchHandler<ipcam::H265PacketHandler>(s, spec);
            })->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the run, as the library only runs what is registered. Nothing is encoded
    // yet: a stream is made when its benchmark first runs, so a filter also saves the encoding of
    // those left out.
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
