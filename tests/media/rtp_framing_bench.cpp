// Throughput of the whole framing road on ffmpeg-made streams: RTP packets in memory, handed to
// our RTP source as the RTSP connection hands them, through the payload reader and the packet
// handler to complete pictures. Prints ns per RTP packet, payload bytes per second on one core,
// heap allocations per picture once warm, and the latency from a picture's last packet to its
// delivery (latency_us; packets_late counts the packets of the next picture that had to come first).
//
//   media_rtp_framing_bench [--from DIR] [--dump DIR] [--play NAME REPS] [--benchmark_filter=...]
//
// --dump DIR writes each stream's packets in RFC 4571 framing to DIR/<name>.rtp (and the codec,
// packet, byte and picture counts to DIR/<name>.codec); --play NAME REPS writes one stream REPS
// times over, as one continuous stream, to standard output: the GStreamer side of scripts/bench.sh.
// --from DIR takes the packets of an earlier --dump instead of encoding afresh, so that both sides
// work on the very same packets.

#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BasicUsageEnvironment.hh"
#include "H264VideoRTPSource.hh"
#include "H265VideoRTPSource.hh"
#include "RtpPackets.h"
#include "StreamFixture.h"
#include "media/H264PacketHandler.h"
#include "media/H265PacketHandler.h"

#include "AllocationCounter.h"

namespace {

using fixture::Bytes;
using rtppackets::Codec;

struct ClipCase {
    const char* name;
    const char* encoder; // ffmpeg arguments after -c:v
    Codec codec;
    int width, height, frames;
};

const ClipCase kClips[] = {
    {"rtp_h264_1080p_4M", "libx264 -preset veryfast -bf 0 -g 50 -b:v 4M -maxrate 4M -bufsize 4M", Codec::H264, 1920,
     1080, 50},
    {"rtp_h264_2160p_12M", "libx264 -preset ultrafast -bf 0 -g 50 -b:v 12M -maxrate 12M -bufsize 12M", Codec::H264,
     3840, 2160, 25},
    {"rtp_h264_1080p_slices", "libx264 -preset veryfast -bf 0 -g 50 -b:v 4M -x264-params slices=4", Codec::H264, 1920,
     1080, 50},
    {"rtp_h265_1080p_4M", "libx265 -preset ultrafast -b:v 4M -x265-params log-level=error:bframes=0:keyint=50",
     Codec::H265, 1920, 1080, 50},
    {"rtp_h265_2160p_12M", "libx265 -preset ultrafast -b:v 12M -x265-params log-level=error:bframes=0:keyint=50",
     Codec::H265, 3840, 2160, 25},
};

std::string g_fromDir; // --from: the packets of an earlier --dump

bool LoadStream(const ClipCase& clip, rtppackets::Stream& stream)
{
    const Bytes file = fixture::ReadFile(g_fromDir + "/" + clip.name + ".rtp");
    std::ifstream counts(g_fromDir + "/" + clip.name + ".codec");
    std::string codec;
    size_t packets = 0;
    if (file.empty() || !(counts >> codec >> packets >> stream.payloadBytes >> stream.pictures))
        return false;
    for (size_t at = 0; at + 2 <= file.size();) {
        const size_t n = size_t(file[at]) << 8 | file[at + 1];
        if (at + 2 + n > file.size())
            break;
        stream.packets.emplace_back(file.begin() + static_cast<long>(at + 2),
                                    file.begin() + static_cast<long>(at + 2 + n));
        at += 2 + n;
    }
    return stream.packets.size() == packets;
}

const rtppackets::Stream& GetStream(const ClipCase& clip)
{
    static std::map<std::string, rtppackets::Stream> streams;
    auto it = streams.find(clip.name);
    if (it != streams.end())
        return it->second;
    rtppackets::Stream loaded;
    if (!g_fromDir.empty() && LoadStream(clip, loaded))
        return streams.emplace(clip.name, std::move(loaded)).first->second;
    fixture::TempDir dir;
    const std::string path = dir.File("stream.es");
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=" + std::to_string(clip.width) + "x" +
        std::to_string(clip.height) + ":rate=25,noise=alls=12:allf=t\" -frames:v " + std::to_string(clip.frames) +
        " -pix_fmt yuv420p -c:v " + clip.encoder + " -f " + (clip.codec == Codec::H264 ? "h264" : "hevc") + " '" +
        path + "'";
    fixture::RunCommand(command);
    const std::vector<Bytes> units = fixture::SplitAnnexB(fixture::ReadFile(path));
    return streams.emplace(clip.name, rtppackets::Packetize(units, clip.codec)).first->second;
}

int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// What the RTSP session does with each unit, less the host: time it, frame it, ask for the next.
template <typename Handler> class Receiver {
public:
    Receiver(UsageEnvironment& env, Codec codec)
        : m_video("   Video Buffer", 262144, 4194304, 1.05f),
          m_userData("Userdata Buffer", 256, 65536, 256u),
          m_handler(&m_video)
    {
        m_handler.SetUserDataBuffer(&m_userData);
        if (codec == Codec::H264)
            m_source = H264VideoRTPSource::createNew(env, nullptr, 96);
        else
            m_source = H265VideoRTPSource::createNew(env, nullptr, 96, False);
        uint32_t granted = 0;
        m_video.GetBuffer(262144, &granted);
        Request();
    }
    ~Receiver() { Medium::close(m_source); }

    void Feed(const Bytes& packet)
    {
        ++m_packetsFed;
        if (packet[1] & 0x80) {
            // The pictures whose last packet came and that are not out yet, oldest first.
            m_endedNs[m_endedTail % kEnded] = MonotonicNs();
            m_endedPacket[m_endedTail % kEnded] = m_packetsFed;
            ++m_endedTail;
        }
        m_source->DeliverPacketInPlace(const_cast<uint8_t*>(packet.data()), static_cast<unsigned>(packet.size()),
                                       transport::StreamArrivalNow());
    }

    // Pictures lost earlier (a key picture cut while the buffer grew) leave their ends behind:
    // the pass measured starts afresh.
    void StartLatencyPass() { m_endedHead = m_endedTail; }

    size_t frames = 0;
    int64_t latencyNs = 0;
    size_t packetsLate = 0; // packets of the next picture that came before a picture was out
    bool m_measureLatency = false;

private:
    static void OnUnit(void* data, unsigned size, unsigned truncated, timeval time, unsigned, timeval,
                       ext::FrameFlags flags)
    {
        static_cast<Receiver*>(data)->Unit(size, truncated, time, flags);
    }
    void Unit(unsigned size, unsigned truncated, timeval time, ext::FrameFlags flags)
    {
        const uint64_t ms = static_cast<uint64_t>(time.tv_sec) * 1000u + static_cast<uint64_t>(time.tv_usec / 1000);
        if (truncated != 0) {
            // As the session does: the picture is lost, the buffer grows with room to spare.
            const uint64_t full = uint64_t(size) + truncated + m_handler.UnitTargetOffset();
            m_handler.DropPicture();
            m_video.Reserve(static_cast<uint32_t>(std::min<uint64_t>(full + full / 2, m_video.GetMaximumSize())));
        }
        if (size != 0 && truncated == 0) {
            m_handler.SetUnitEndsPicture((flags & ext::FrameFlagMarker) != 0);
            for (uint32_t n = m_handler.HandleFrame(size, ms); n != 0; n = m_handler.TakePendingFrame()) {
                ++frames;
                if (m_endedHead < m_endedTail) {
                    if (m_measureLatency) {
                        latencyNs += MonotonicNs() - m_endedNs[m_endedHead % kEnded];
                        packetsLate += m_packetsFed - m_endedPacket[m_endedHead % kEnded];
                    }
                    ++m_endedHead;
                }
            }
        }
        Request();
    }
    void Request()
    {
        uint32_t room = 0;
        uint8_t* target = m_handler.UnitTarget(&room);
        m_source->getNextFrame(target, room, &OnUnit, this, nullptr, nullptr);
    }

    MediaBuffer m_video;
    MediaBuffer m_userData;
    Handler m_handler;
    MultiFramedRTPSource* m_source = nullptr;
    static constexpr size_t kEnded = 64;
    int64_t m_endedNs[kEnded] = {};
    size_t m_endedPacket[kEnded] = {};
    size_t m_endedHead = 0, m_endedTail = 0;
    size_t m_packetsFed = 0;
};

template <typename Handler> void BenchFraming(benchmark::State& state, const ClipCase& clip)
{
    const rtppackets::Stream& stream = GetStream(clip);
    if (stream.packets.empty()) {
        state.SkipWithError("ffmpeg made no stream");
        return;
    }
    TaskScheduler* scheduler = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    {
        Receiver<Handler> receiver(*env, clip.codec);
        // Each pass continues the stream, as a camera's next group of pictures would. The new
        // number and timestamp go in as one store each, of the width the header is read with: a
        // header written byte by byte and read at once as words stalls the read on the stores, a
        // stall of the harness's own (no socket writes a packet an instant before it is read).
        std::vector<Bytes> packets = stream.packets;
        uint16_t seq = 1000;
        uint32_t base = 0;
        auto feedAll = [&]() {
            for (size_t i = 0; i < packets.size(); ++i) {
                Bytes& p = packets[i];
                const Bytes& o = stream.packets[i];
                const uint16_t seqOnWire = __builtin_bswap16(seq++);
                uint32_t ts;
                std::memcpy(&ts, &o[4], 4);
                const uint32_t tsOnWire = __builtin_bswap32(base + __builtin_bswap32(ts));
                std::memcpy(&p[2], &seqOnWire, 2);
                std::memcpy(&p[4], &tsOnWire, 4);
                receiver.Feed(p);
            }
            base += static_cast<uint32_t>(stream.pictures * 3600);
        };
        feedAll(); // warm-up: buffers, pooled frames and parameter sets reach their sizes

        receiver.frames = 0;
        g_allocations = 0;
        for (auto _ : state) {
            g_counting = true;
            feedAll();
            g_counting = false;
        }
        const size_t frames = receiver.frames;
        // One pass more with the latency from each picture's last packet to its delivery.
        receiver.frames = 0;
        receiver.StartLatencyPass();
        receiver.m_measureLatency = true;
        feedAll();
        receiver.m_measureLatency = false;

        const double sent = static_cast<double>(stream.packets.size()) * static_cast<double>(state.iterations());
        state.SetBytesProcessed(static_cast<int64_t>(stream.payloadBytes * state.iterations()));
        state.counters["ns_per_packet"] =
            benchmark::Counter(sent, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["packets"] = static_cast<double>(stream.packets.size());
        state.counters["pictures"] = static_cast<double>(stream.pictures);
        state.counters["allocs_per_picture"] =
            frames ? static_cast<double>(g_allocations) / static_cast<double>(frames) : 0;
        state.counters["latency_us"] =
            receiver.frames ? static_cast<double>(receiver.latencyNs) / 1000.0 / static_cast<double>(receiver.frames)
                            : 0;
        state.counters["packets_late"] =
            receiver.frames ? static_cast<double>(receiver.packetsLate) / static_cast<double>(receiver.frames) : 0;
        state.counters["pictures_out"] = static_cast<double>(receiver.frames);
    }
    env->reclaim();
    delete scheduler;
}

void Dump(const std::string& dir)
{
    for (const ClipCase& clip : kClips) {
        const rtppackets::Stream& stream = GetStream(clip);
        rtppackets::WriteRfc4571(dir + "/" + clip.name + ".rtp", stream.packets);
        std::ofstream(dir + "/" + clip.name + ".codec")
            << (clip.codec == Codec::H264 ? "H264" : "H265") << " " << stream.packets.size() << " "
            << stream.payloadBytes << " " << stream.pictures << "\n";
    }
}

// The stream's packets 'reps' times over in RFC 4571 framing on standard output, numbered and
// timed on from one repetition to the next as one long stream.
int Play(const std::string& name, long reps)
{
    for (const ClipCase& clip : kClips) {
        if (name != clip.name)
            continue;
        const rtppackets::Stream& stream = GetStream(clip);
        std::vector<Bytes> packets = stream.packets;
        uint16_t seq = 1000;
        for (long r = 0; r < reps; ++r) {
            const uint32_t base = static_cast<uint32_t>(r * static_cast<long>(stream.pictures) * 3600);
            for (size_t i = 0; i < packets.size(); ++i) {
                Bytes& p = packets[i];
                const Bytes& o = stream.packets[i];
                const uint32_t ts =
                    base + (uint32_t(o[4]) << 24 | uint32_t(o[5]) << 16 | uint32_t(o[6]) << 8 | uint32_t(o[7]));
                const uint8_t header[8] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                           static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                                           static_cast<uint8_t>(ts >> 8),  static_cast<uint8_t>(ts)};
                std::memcpy(&p[2], header, 6);
                ++seq;
                const uint8_t len[2] = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
                std::fwrite(len, 1, 2, stdout);
                std::fwrite(p.data(), 1, p.size(), stdout);
            }
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--from") == 0)
            g_fromDir = argv[i + 1];
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--dump") == 0) {
            Dump(argv[i + 1]);
            return 0;
        }
        if (std::strcmp(argv[i], "--play") == 0 && i + 2 < argc)
            return Play(argv[i + 1], std::atol(argv[i + 2]));
    }
    for (const ClipCase& clip : kClips) {
        if (clip.codec == Codec::H264)
            benchmark::RegisterBenchmark(clip.name, [&clip](benchmark::State& s) {
                BenchFraming<H264PacketHandler>(s, clip);
            })->Unit(benchmark::kMicrosecond);
        else
            benchmark::RegisterBenchmark(clip.name, [&clip](benchmark::State& s) {
                BenchFraming<ipcam::H265PacketHandler>(s, clip);
            })->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
