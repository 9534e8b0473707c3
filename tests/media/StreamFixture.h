#pragma once

// Helpers for the video framing tests: ffmpeg-made elementary streams, split into the NAL units an
// RTP depacketiser delivers, fed through a packet handler the way the RTSP session does.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/MediaBuffer.h"
#include "media/MediaSessionPacketHandler.h"
#include "tests/media/CodecFixtures.h"

namespace fixture {

using codec_fixtures::Bytes;

using codec_fixtures::ReadFile;
using codec_fixtures::RunCommand;
using codec_fixtures::TempDir;
using codec_fixtures::WriteFile;

// Splits an Annex-B byte stream (3- or 4-byte start codes) into NAL units without start codes.
inline std::vector<Bytes> SplitAnnexB(const Bytes& stream)
{
    std::vector<Bytes> units;
    size_t i = 0;
    const size_t n = stream.size();
    auto isStart = [&](size_t p) { return p + 3 <= n && stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1; };
    while (i < n && !isStart(i))
        ++i;
    while (i < n) {
        const size_t begin = i + 3;
        size_t j = begin;
        while (j < n && !isStart(j))
            ++j;
        size_t end = j;
        while (end > begin && stream[end - 1] == 0 && j < n)
            --end; // the zero before 00 00 01 belongs to a 4-byte start code
        units.emplace_back(stream.begin() + static_cast<long>(begin), stream.begin() + static_cast<long>(end));
        i = j;
    }
    return units;
}

// One frame in the order ffprobe's decoder produced it, with its byte position in the stream.
struct ProbedFrame {
    int keyFrame = 0;
    long position = 0;
    char pictType = '?';
    size_t presentationIndex = 0;
};

// ffprobe's frames of an elementary stream, in decode order (sorted by their packets' positions).
inline std::vector<ProbedFrame> ProbeFrames(const std::string& path, const std::string& format)
{
    const std::string out = RunCommand("ffprobe -v error -f " + format +
                                       " -show_frames -show_entries "
                                       "frame=key_frame,pkt_pos,pict_type -of csv=p=0 '" +
                                       path + "'");
    std::vector<ProbedFrame> frames;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        ProbedFrame frame;
        char type = 0;
        if (sscanf(line.c_str(), "%d,%ld,%c", &frame.keyFrame, &frame.position, &type) != 3)
            continue;
        frame.pictType = type;
        frame.presentationIndex = frames.size();
        frames.push_back(frame);
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const ProbedFrame& a, const ProbedFrame& b) { return a.position < b.position; });
    return frames;
}

struct ProbedStream {
    int width = 0;
    int height = 0;
    std::string frameRate;
};

inline ProbedStream ProbeStream(const std::string& path, const std::string& format)
{
    ProbedStream stream;
    const std::string out = RunCommand("ffprobe -v error -f " + format +
                                       " -show_entries stream=width,height,r_frame_rate -of csv=p=0 '" + path + "'");
    char rate[64] = {};
    sscanf(out.c_str(), "%d,%d,%63s", &stream.width, &stream.height, rate);
    stream.frameRate = rate;
    return stream;
}

// Decoder errors while decoding a whole elementary stream; empty when it decodes cleanly.
inline std::string DecodeErrors(const std::string& path, const std::string& format)
{
    return RunCommand("ffmpeg -nostdin -v error -f " + format + " -i '" + path + "' -f null -");
}

struct DeliveredFrame {
    Bytes data;
    uint8_t frameType = 0;
    uint64_t timestamp = 0;
};

// Feeds units one at a time through the session's video buffer, as live555 writes them, and keeps
// what the session would hand to the host.
class Feeder {
public:
    explicit Feeder(VideoMediaSessionPacketHandler& handler, YXRTSP::IMediaBuffer& buffer)
        : m_handler(handler),
          m_buffer(buffer)
    {
    }

    uint32_t Feed(const uint8_t* unit, uint32_t size, uint64_t timestamp)
    {
        uint32_t granted = 0;
        uint8_t* target = m_buffer.GetBuffer(size, &granted);
        if (!target || granted < size)
            return 0;
        std::memcpy(target, unit, size);
        const uint32_t result = m_handler.HandleFrame(size, timestamp);
        if (result && m_handler.IsKeyFrameSeen() && m_handler.GetCodecId() != 0) {
            DeliveredFrame frame;
            frame.data.assign(m_buffer.GetData(), m_buffer.GetData() + result);
            frame.frameType = m_handler.GetFrameType();
            frame.timestamp = m_handler.GetTimestamp();
            m_frames.push_back(std::move(frame));
        }
        return result;
    }
    uint32_t Feed(const Bytes& unit, uint64_t timestamp)
    {
        return Feed(unit.data(), static_cast<uint32_t>(unit.size()), timestamp);
    }

    const std::vector<DeliveredFrame>& Frames() const { return m_frames; }

    Bytes Concatenated() const
    {
        Bytes all;
        for (const auto& frame : m_frames)
            all.insert(all.end(), frame.data.begin(), frame.data.end());
        return all;
    }

private:
    VideoMediaSessionPacketHandler& m_handler;
    YXRTSP::IMediaBuffer& m_buffer;
    std::vector<DeliveredFrame> m_frames;
};

inline char FrameTypeLetter(uint8_t type)
{
    switch (type) {
    case 1:
        return 'I';
    case 2:
        return 'P';
    case 3:
        return 'B';
    default:
        return '?';
    }
}

// Writes bits most significant first, for hand-made parameter sets; Rbsp() inserts the
// emulation-prevention bytes a real encoder would.
class BitWriter {
public:
    void Bits(uint64_t value, unsigned count)
    {
        for (unsigned i = count; i > 0; --i)
            Bit(static_cast<unsigned>((value >> (i - 1)) & 1));
    }
    void Bit(unsigned bit)
    {
        m_current = static_cast<uint8_t>((m_current << 1) | (bit & 1));
        if (++m_count == 8) {
            m_bytes.push_back(m_current);
            m_current = 0;
            m_count = 0;
        }
    }
    void UE(uint64_t value)
    {
        const uint64_t coded = value + 1;
        unsigned bits = 0;
        while ((coded >> bits) > 1)
            ++bits;
        Bits(0, bits);
        Bits(coded, bits + 1);
    }
    void SE(int64_t value) { UE(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value)); }
    // rbsp_trailing_bits, then the bytes with emulation prevention.
    Bytes Rbsp()
    {
        Bit(1);
        while (m_count)
            Bit(0);
        Bytes out;
        int zeros = 0;
        for (uint8_t b : m_bytes) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
    // The bytes so far without trailing bits or emulation prevention (a truncated unit).
    const Bytes& Raw() const { return m_bytes; }

private:
    Bytes m_bytes;
    uint8_t m_current = 0;
    unsigned m_count = 0;
};

} // namespace fixture
