// Throughput of the tunnel's receive path: a recorded GET stream of an RTSP-over-HTTP tunnel (RTSP
// replies and '$'-framed RTP of 1080p H.264 at 4 Mbit/s with µ-law audio) is split into frames from
// memory, in the chunk sizes libcurl hands over; bytes framed per second on one core.
//
//   media_video_bench --benchmark_filter=tunnel

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "StreamFixture.h"
#include "TunnelReceiveBuffer.h"

namespace {

using fixture::Bytes;

// RTSP interleaved framing: '$', the channel, then the length as 16 bits, high byte first. The
// packet must stay below 65536 bytes or the length loses its upper bits. The largest one built
// here is 12 + 2 + 1400 = 1414 bytes, sent as 0x05 0x86.
void AppendFrame(std::string& out, uint8_t channel, const std::string& packet)
{
    out.push_back('$');
    out.push_back(static_cast<char>(channel));
    out.push_back(static_cast<char>(packet.size() >> 8));
    out.push_back(static_cast<char>(packet.size() & 0xFF));
    out += packet;
}

// A plain 12-byte RTP header: version 2, no padding, extension or contributing sources, and the
// same source identifier for video and audio. The marker shares its byte with the type, so the
// type must stay below 128; type 96 with the marker gives 0xE0.
std::string RtpHeader(uint8_t type, bool marker, uint16_t sequence, uint32_t timestamp)
{
    const uint8_t h[12] = {0x80,
                           static_cast<uint8_t>((marker ? 0x80 : 0) | type),
                           static_cast<uint8_t>(sequence >> 8),
                           static_cast<uint8_t>(sequence),
                           static_cast<uint8_t>(timestamp >> 24),
                           static_cast<uint8_t>(timestamp >> 16),
                           static_cast<uint8_t>(timestamp >> 8),
                           static_cast<uint8_t>(timestamp),
                           1,
                           2,
                           3,
                           4};
    return std::string(reinterpret_cast<const char*>(h), 12);
}

// What the GET leg of a tunnel carries for 50 pictures: FU-A fragments of 1400 bytes, an audio
// packet per 40 ms picture pair, a keep-alive reply each second.
const std::string& RecordedStream()
{
    // Built once and shared by all chunk sizes, since the benchmark function is entered several
    // times. An encode that yields nothing leaves the string empty, so the next call tries again.
    static std::string stream;
    if (!stream.empty())
        return stream;
    fixture::TempDir dir;
    const std::string path = dir.File("stream.264");
    fixture::RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t\" "
        "-frames:v 50 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g 50 -b:v 4M -maxrate 4M "
        "-bufsize 4M -f h264 '" +
        path + "'");
    // Video and audio number their packets separately, as each is an RTP stream of its own.
    uint16_t sequence = 0, audioSequence = 0;
    uint32_t timestamp = 0, picture = 0;
    for (const Bytes& unit : fixture::SplitAnnexB(fixture::ReadFile(path))) {
        if (unit.empty())
            continue;
        // The low five bits of the first byte are the H.264 unit type; 1 and 5 are coded slices.
        // Each slice is taken as the end of its picture, which holds only while the encoder writes
        // one slice per picture. With more, the marker and the timestamp would move on inside a
        // picture.
        const uint8_t type = unit[0] & 0x1F;
        const bool last = type == 1 || type == 5;
        if (unit.size() <= 1400) {
            AppendFrame(stream, 0, RtpHeader(96, last, sequence++, timestamp) + std::string(unit.begin(), unit.end()));
        } else {
            // Starts at 1 because the unit's header byte is not sent as such: its bits are spread
            // over the two FU bytes. A unit of 3001 bytes goes out as 1400, 1400 and 200 bytes,
            // from offsets 1, 1401 and 2801.
            for (size_t at = 1; at < unit.size(); at += 1400) {
                const size_t n = std::min<size_t>(1400, unit.size() - at);
                const bool end = at + n == unit.size();
                // The first byte keeps the upper three bits of the unit header and puts type 28
                // below them, the second holds the start and end bits and the real type. A key
                // slice with header 0x65 gives 0x7C, then 0x85 for the first fragment, 0x05 for
                // middle ones and 0x45 for the last.
                const char fu[2] = {static_cast<char>((unit[0] & 0xE0) | 28),
                                    static_cast<char>((at == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
                AppendFrame(stream, 0,
                            RtpHeader(96, last && end, sequence++, timestamp) + std::string(fu, 2) +
                                std::string(unit.begin() + at, unit.begin() + at + n));
            }
        }
        // Parameter sets and other units before a slice keep the timestamp of the picture they
        // precede.
        if (!last)
            continue;
        // One picture at 25 per second on the 90 kHz video clock: 90000 / 25.
        timestamp += 3600;
        if (++picture % 2 == 0)
            AppendFrame(stream, 2, RtpHeader(0, false, audioSequence++, picture * 320) + std::string(320, '\x7F'));
        // The reply goes in bare, without '$' framing, so the receiver has to tell text from
        // frames. It comes between whole frames, after pictures 25 and 50.
        if (picture % 25 == 0)
            stream += "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(picture) + "\r\nSession: 4711\r\n\r\n";
    }
    return stream;
}

void BenchTunnelReceive(benchmark::State& state)
{
    const std::string& recorded = RecordedStream();
    if (recorded.empty()) {
        state.SkipWithError("ffmpeg made no stream");
        return;
    }
    std::string stream = recorded; // the chunks are split in place, as libcurl's buffer is
    const size_t chunk = static_cast<size_t>(state.range(0));
    uint64_t packets = 0, textBytes = 0;
    // Both packet callbacks raise the same counter, so packets_per_pass does not depend on which
    // of them gets a frame.
    transport::TunnelReceiveBuffer receiver([&](uint8_t*, unsigned n) { textBytes += n; },
                                            [&](uint8_t, uint8_t*, unsigned) { ++packets; },
                                            [&](uint8_t, uint8_t*, unsigned) { ++packets; });
    for (auto _ : state) {
        // Chunks are cut without regard to frame borders, so frames and their 4-byte heads arrive
        // split. The receiver lives across passes and carries an unfinished frame from one chunk
        // to the next; the last chunk of a pass may be shorter.
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            receiver.Receive(reinterpret_cast<uint8_t*>(&stream[at]), static_cast<unsigned>(n));
        }
        benchmark::DoNotOptimize(packets);
    }
    state.SetBytesProcessed(static_cast<int64_t>(stream.size() * state.iterations()));
    state.counters["packets_per_pass"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
    // Read once after the last pass, so these two cover the whole run and are not divided by the
    // passes.
    state.counters["losses"] = receiver.Losses();
    state.counters["held_at_end"] = receiver.Held();
}

BENCHMARK(BenchTunnelReceive)
    ->Name("tunnel_receive")
    ->Arg(1448)
    ->Arg(16384)
    ->Arg(120000)
    ->Unit(benchmark::kMicrosecond);

} // namespace
