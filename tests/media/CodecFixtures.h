#pragma once

// Test-time fixtures made with ffmpeg/ffprobe, and small byte helpers shared by the media tests
// (the video framing tests add theirs in StreamFixture.h).

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/MediaBuffer.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"

namespace codec_fixtures {

using Bytes = std::vector<uint8_t>;

using testsupport::RunCommand;

inline bool HaveFfmpeg()
{
    int status = 0;
    RunCommand("ffmpeg -version && ffprobe -version", &status);
    return status == 0;
}

// A fresh folder under the system temp dir, removed with everything in it at the end of the test.
class TempDir : public testsupport::TempFolder {
public:
    TempDir()
        : testsupport::TempFolder("torvane-media")
    {
    }
};

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

inline void Append(Bytes& to, const uint8_t* data, size_t size)
{
    to.insert(to.end(), data, data + size);
}

// Two tones at 8 kHz, mono: rich enough that a wrong bit order or sample order shows as noise.
inline std::string ToneSource(double seconds = 2.0, int rate = 8000)
{
    return "-f lavfi -i \"aevalsrc=0.45*sin(2*PI*440*t)+0.3*sin(2*PI*1250*t):s=" + std::to_string(rate) +
           ":d=" + std::to_string(seconds) + "\"";
}

// Little-endian signed 16-bit samples from raw bytes.
inline std::vector<int16_t> SamplesLE(const Bytes& raw)
{
    std::vector<int16_t> samples(raw.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    return samples;
}

// Signal-to-noise ratio in dB of `decoded` against `reference`, from sample `skip` on.
inline double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded, size_t skip = 0)
{
    double signal = 0, noise = 0;
    const size_t n = std::min(reference.size(), decoded.size());
    for (size_t i = skip; i < n; ++i) {
        const double r = reference[i], d = decoded[i];
        signal += r * r;
        noise += (r - d) * (r - d);
    }
    if (noise == 0)
        return 200;
    return 10 * std::log10(signal / noise);
}

// The per-frame hashes of ffmpeg's framemd5 output, in order.
inline std::vector<std::string> FrameHashes(const std::string& framemd5)
{
    std::vector<std::string> hashes;
    size_t at = 0;
    while (at < framemd5.size()) {
        size_t end = framemd5.find('\n', at);
        if (end == std::string::npos)
            end = framemd5.size();
        const std::string line = framemd5.substr(at, end - at);
        if (!line.empty() && line[0] != '#' && line.find(',') != std::string::npos)
            hashes.push_back(line.substr(line.rfind(',') + 1));
        at = end + 1;
    }
    return hashes;
}

// Decodes a file with ffmpeg into per-frame hashes; `log` gets anything else ffmpeg said.
inline std::vector<std::string> DecodeFrameHashes(const std::string& input, std::string* log = nullptr)
{
    TempDir dir;
    int status = 0;
    const std::string errors =
        RunCommand("ffmpeg -nostdin -v error " + input + " -f framemd5 " + dir.File("out.md5"), &status);
    if (log)
        *log = status == 0 ? errors : errors + " (exit " + std::to_string(status) + ")";
    std::ifstream in(dir.File("out.md5"));
    return FrameHashes(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// A receive buffer of exactly the size asked for, so that bytes behind a unit can be planted
// and a read past the unit shows in the result. Growing discards the contents, like MediaBuffer.
class ExactBuffer : public YXRTSP::IMediaBuffer {
public:
    uint8_t* GetBuffer(uint32_t size, uint32_t* granted) override
    {
        if (size > m_data.size())
            m_data.assign(size, 0xEE);
        if (granted)
            *granted = size;
        return m_data.data();
    }
    uint8_t* Reserve(uint32_t size) override { return GetBuffer(size, nullptr); }
    uint8_t* GetData() override { return m_data.empty() ? nullptr : m_data.data(); }
    uint32_t GetCapacity() const override { return static_cast<uint32_t>(m_data.size()); }
    void Release() override
    {
        m_data.clear();
        m_data.shrink_to_fit();
    }

    // The unit at the start, then `behind` bytes that are not part of it; capacity is exactly both.
    void Load(const Bytes& unit, const Bytes& behind = {})
    {
        m_data = unit;
        m_data.insert(m_data.end(), behind.begin(), behind.end());
    }

private:
    Bytes m_data;
};

} // namespace codec_fixtures
