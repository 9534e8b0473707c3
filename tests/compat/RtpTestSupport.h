#pragma once

// What the RTP tests share: byte building for crafted packets, readable names for table cases,
// and, for streams received from a real peer, a collector that writes units out the way a
// decoder reads a file plus a check of that file with ffmpeg.

#include "BasicUsageEnvironment.hh"
#include "FramedSource.hh"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"

using Bytes = std::vector<uint8_t>;

// Readable, stable test names from the cases' own descriptions.
template <class T> std::string caseName(const ::testing::TestParamInfo<T>& info)
{
    std::string n = info.param.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes be16(unsigned v)
{
    return {uint8_t(v >> 8), uint8_t(v)};
}

inline void put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

// The 12-byte fixed header of a crafted RTP packet: 'first' holds version, padding, extension and CSRC
// count, 'second' the marker bit and payload type.
inline void rtpFixedHeader(uint8_t (&h)[12], uint8_t first, uint8_t second, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
    h[0] = first;
    h[1] = second;
    h[2] = uint8_t(seq >> 8);
    h[3] = uint8_t(seq);
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = uint8_t(ts >> (24 - 8 * i));
        h[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    }
}

// A crafted RTP packet: its fixed header, then the payload.
inline Bytes rtpPacket(uint8_t first, uint8_t second, uint16_t seq, uint32_t ts, uint32_t ssrc, const Bytes& payload)
{
    uint8_t h[12];
    rtpFixedHeader(h, first, second, seq, ts, ssrc);
    Bytes p;
    p.reserve(sizeof h + payload.size());
    for (uint8_t b : h)
        p.push_back(b);
    for (uint8_t b : payload)
        p.push_back(b);
    return p;
}

// Puts the fixed header of a crafted RTP packet (SSRC 7) in place of what 'p' held, keeping its storage.
inline void rtpHeader(Bytes& p, uint16_t seq, uint32_t ts, bool marker, uint8_t pt)
{
    uint8_t h[12];
    rtpFixedHeader(h, 0x80, uint8_t((marker ? 0x80 : 0) | pt), seq, ts, 7);
    p.assign(h, h + 12);
}

// A consumer that asks for every unit of one source, into a buffer of its own, and counts them.
struct UnitCounter {
    explicit UnitCounter(FramedSource* s)
        : source(s),
          buffer(200000)
    {
    }
    void request()
    {
        source->getNextFrame(buffer.data(), static_cast<unsigned>(buffer.size()), &UnitCounter::after, this, nullptr,
                             nullptr);
    }
    static void after(void* cd, unsigned, unsigned, struct timeval, unsigned, struct timeval, ext::FrameFlags)
    {
        auto* self = static_cast<UnitCounter*>(cd);
        ++self->units;
        self->request();
    }
    FramedSource* source;
    Bytes buffer;
    unsigned units = 0;
};

// A test with a scheduler and environment of its own, reclaimed at its end.
template <class Base = ::testing::Test> class WithEnvironment : public Base {
protected:
    void SetUp() override
    {
        scheduler = BasicTaskScheduler::createNew();
        env = BasicUsageEnvironment::createNew(*scheduler);
    }
    void TearDown() override
    {
        env->reclaim();
        delete scheduler;
    }
    BasicTaskScheduler* scheduler = nullptr;
    BasicUsageEnvironment* env = nullptr;
};

// Xorshift32: the same reproducible "random" bytes on every run and machine.
class XorShift32 {
public:
    explicit XorShift32(uint32_t seed)
        : fState(seed)
    {
    }
    uint32_t operator()()
    {
        fState ^= fState << 13;
        fState ^= fState >> 17;
        fState ^= fState << 5;
        return fState;
    }

private:
    uint32_t fState;
};

// The command's standard output, followed by its exit status when that is not 0.
inline std::string runCapture(const std::string& command)
{
    int status = 0;
    std::string out = testsupport::RunCommand(command, &status);
    if (status != 0)
        out += "exit status " + std::to_string(status);
    return out;
}

// How received units are written out: start codes before each (H.264/H.265), as they are, or
// behind an ADTS header (AAC).
enum class Framing { AnnexB, Concat, Adts };

// Takes every unit of one source and writes it out the way its decoder reads a file.
class UnitCollector {
public:
    // 'frequency' is the AAC sampling rate written into ADTS headers.
    UnitCollector(FramedSource* source, Framing framing, unsigned frequency)
        : fSource(source),
          fFraming(framing),
          fFrequency(frequency),
          fBuffer(1 << 20)
    {
    }
    void start() { request(); }

    Bytes stream;
    unsigned units = 0;
    unsigned truncated = 0;
    unsigned discontinuities = 0;
    unsigned synchronized = 0;

private:
    void request()
    {
        fSource->getNextFrame(fBuffer.data(), static_cast<unsigned>(fBuffer.size()), &UnitCollector::after, this,
                              nullptr, nullptr);
    }
    static void after(void* cd, unsigned size, unsigned trunc, struct timeval, unsigned, struct timeval,
                      ext::FrameFlags flags)
    {
        auto* self = static_cast<UnitCollector*>(cd);
        self->add(size, trunc, flags);
        self->request();
    }
    void add(unsigned size, unsigned trunc, ext::FrameFlags flags)
    {
        ++units;
        truncated += trunc;
        if (flags & ext::FrameFlagDiscontinuity)
            ++discontinuities;
        if (flags & ext::FrameFlagRtcpSynchronized)
            ++synchronized;
        if (fFraming == Framing::AnnexB) {
            static const uint8_t sc[4] = {0, 0, 0, 1};
            stream.insert(stream.end(), sc, sc + 4);
        } else if (fFraming == Framing::Adts) {
            // AAC LC, mono.
            static const unsigned rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                             24000, 22050, 16000, 12000, 11025, 8000};
            unsigned index = 11;
            for (unsigned i = 0; i < 12; ++i)
                if (rates[i] == fFrequency)
                    index = i;
            unsigned len = size + 7;
            uint8_t h[7] = {0xFF,
                            0xF1,
                            uint8_t((1 << 6) | (index << 2)),
                            uint8_t((1 << 6) | (len >> 11)),
                            uint8_t(len >> 3),
                            uint8_t(((len & 7) << 5) | 0x1F),
                            0xFC};
            stream.insert(stream.end(), h, h + 7);
        }
        stream.insert(stream.end(), fBuffer.begin(), fBuffer.begin() + size);
    }

    FramedSource* fSource;
    Framing fFraming;
    unsigned fFrequency;
    Bytes fBuffer;
};

struct DecodeReport {
    std::string errors; // what ffmpeg complained about; empty when the stream decoded cleanly
    std::string frames; // ffprobe's count of frames read, as it printed it
};

// Writes 'stream' to a temp file and decodes it with ffmpeg; 'input' holds the demuxer options.
inline DecodeReport decodeStream(const Bytes& stream, const char* input)
{
    testsupport::TempFolder dir("rtp_decode");
    if (!dir.Ok())
        return {"mkdtemp failed", ""};
    std::string file = dir.File("stream.bin");
    FILE* f = fopen(file.c_str(), "wb");
    if (f == nullptr)
        return {"cannot write " + file, ""};
    fwrite(stream.data(), 1, stream.size(), f);
    fclose(f);
    DecodeReport report;
    report.errors = runCapture(std::string("ffmpeg -nostdin -v error ") + input + " -i " + file + " -f null - 2>&1");
    report.frames = runCapture(std::string("ffprobe -v error ") + input + " -i " + file +
                               " -count_frames -show_entries stream=nb_read_frames -of csv=p=0 2>&1");
    return report;
}
