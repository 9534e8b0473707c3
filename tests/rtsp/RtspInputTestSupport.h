#pragma once
// What the RTSP input tests share: the GStreamer server as a child process, inputs driven pass by
// pass as the processing loop drives them, and checks of what the host received.

#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"
#include "rtsp/ZelmarRTSPInput.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tools/testhost/TestHost.h"

namespace rtsptest {

// The server script, run by Debian's interpreter (GObject introspection).
class ServerProcess {
public:
    ~ServerProcess() { Stop(); }

    bool Start(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(TORVANE_SOURCE_DIR) + "/tests/rtsp/input_server.py"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (!child.Start(argv))
            return false;
        reader = std::thread([this] { ReadLines(); });
        for (int i = 0; i < 200 && port.load() == 0 && !ended.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return port.load() > 0;
    }

    void Stop()
    {
        if (!child.Running())
            return;
        Resume();
        child.CloseInput();
        child.WaitOrKill(2000);
        if (reader.joinable())
            reader.join();
        child.CloseOutput();
    }

    void Pause() { child.Signal(SIGSTOP); }
    void Resume() { child.Signal(SIGCONT); }

    int Port() const { return port.load(); }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    size_t Count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& line : Lines())
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

private:
    // The only reader of the child's output while it runs.
    void ReadLines()
    {
        std::string line;
        while (child.ReadLine(line, 24 * 3600 * 1000)) {
            if (line.compare(0, 5, "PORT ") == 0)
                port.store(atoi(line.c_str() + 5));
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        }
        ended.store(true);
    }

    testsupport::ChildProcess child;
    std::thread reader;
    std::atomic<int> port{0};
    std::atomic<bool> ended{false};
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

// A test whose inputs hand their packets to a test host.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }
    testhost::TestHost host;
};

// A clock of Unix seconds that a test moves by hand (the watchdog's and keep-alive's seam).
struct ManualClock {
    int64_t now = static_cast<int64_t>(time(nullptr));
    ZelmarRtspCommandHandler::SecondsClock Function()
    {
        return [this] { return now; };
    }
};

// An input as device control would set it up for one stream URI.
inline void ConfigureInput(ZelmarRTSPInput& input, int port, const std::string& path, EStreamScheme scheme,
                           const std::string& user, const std::string& password,
                           const std::string& fragment = std::string())
{
    transport::ContentStreamFragmentUri& uri = input.StreamUri();
    uri.scheme = "rtsp";
    uri.host = "127.0.0.1";
    uri.port = std::to_string(port);
    uri.path = path;
    uri.user = user;
    uri.password = password;
    uri.ParseFragment(fragment);
    uri.streamScheme = scheme;
    input.SetConnectAllowed(true);
}

// One pass of the processing loop over the given inputs: watchdog and descriptors, a select of at
// most 'waitMs', then every input's ready work.
inline void RunPass(const std::vector<ZelmarRTSPInput*>& inputs, int reconnectSeconds, int waitMs = 20)
{
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int highest = -1;
    for (ZelmarRTSPInput* input : inputs) {
        int h = input->CheckTimeouts(&r, &w, &e, reconnectSeconds);
        if (h > highest)
            highest = h;
    }
    timeval tv{0, waitMs * 1000};
    select(highest + 1, &r, &w, &e, &tv);
    for (ZelmarRTSPInput* input : inputs)
        input->Perform(&r, &w, &e);
}

// Runs passes until 'done' holds or 'seconds' of real time have gone.
inline bool RunUntil(const std::vector<ZelmarRTSPInput*>& inputs, int reconnectSeconds, double seconds,
                     const std::function<bool()>& done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        RunPass(inputs, reconnectSeconds);
        if (done())
            return true;
    }
    return done();
}

// The host packets of one media address, by type (1 video, 2 audio).
inline std::vector<testhost::Packet> PacketsFor(const std::vector<testhost::Packet>& all, uint32_t type,
                                                MediaAddress address)
{
    std::vector<testhost::Packet> result;
    for (const auto& p : all) {
        if (p.Type() == type && p.Source() == address)
            result.push_back(p);
    }
    return result;
}

inline MediaAddress VideoAddress(uint32_t device, uint32_t input, uint32_t context = 0)
{
    return MakeMediaAddress(GetPluginInstance()->GetId(), device, input, context);
}
inline MediaAddress AudioAddress(uint32_t device, uint32_t input)
{
    return MakeMediaAddress(GetPluginInstance()->GetId(), device, input + kAudioChannelBase);
}

// Frame time in milliseconds since 1970 (the low 32 bits of the seconds are enough in tests).
inline int64_t PacketTimeMs(const testhost::Packet& p)
{
    return static_cast<int64_t>(p.Word(44)) * 1000 + p.Half(48);
}

inline std::string TempPath(const std::string& name)
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/torvane_rtsp_" + std::to_string(getpid()) + "_" + name;
}

using testsupport::RunCommand;

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// ffmpeg's complaints about an elementary stream; empty when it decodes cleanly.
inline std::string DecodeErrors(const std::string& data, const std::string& format)
{
    std::string path = TempPath("video." + format);
    WriteFile(path, data);
    int status = 0;
    std::string out = RunCommand("ffmpeg -nostdin -v error -f " + format + " -i " + path + " -f null -", &status);
    unlink(path.c_str());
    if (status != 0 && out.empty())
        out = "ffmpeg failed";
    return out;
}

// The share of a decoded signal's power at 'frequency' (Goertzel), 0..1.
inline double ToneShare(const std::vector<int16_t>& samples, double frequency, double rate)
{
    if (samples.size() < 400)
        return 0.0;
    double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0, total = 0;
    for (int16_t v : samples) {
        double s = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
        total += static_cast<double>(v) * v;
    }
    double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    if (total <= 0)
        return 0.0;
    return 2.0 * power / (static_cast<double>(samples.size()) * total);
}

// Decodes audio with ffmpeg into 8 kHz mono samples.
inline std::vector<int16_t> DecodeAudio(const std::string& data, const std::string& inputOptions, std::string* errors)
{
    std::string in = TempPath("audio.in");
    std::string out = TempPath("audio.raw");
    WriteFile(in, data);
    int status = 0;
    *errors = RunCommand(
        "ffmpeg -nostdin -v error " + inputOptions + " -i " + in + " -f s16le -ar 8000 -ac 1 -y " + out, &status);
    std::vector<int16_t> samples;
    std::ifstream file(out, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    samples.resize(raw.size() / 2);
    if (!samples.empty())
        memcpy(samples.data(), raw.data(), samples.size() * 2);
    unlink(in.c_str());
    unlink(out.c_str());
    return samples;
}

// AAC frames as the host gets them (one AU header section for one unit) into an ADTS stream for
// AAC-LC at 8 kHz mono, as the test server encodes it.
inline std::string AacFramesToAdts(const std::vector<testhost::Packet>& frames)
{
    std::string out;
    for (const auto& p : frames) {
        const std::string& d = p.data;
        if (d.size() < 4)
            continue;
        uint32_t headerBits = (static_cast<uint8_t>(d[0]) << 8) | static_cast<uint8_t>(d[1]);
        if (headerBits != 16)
            continue;
        uint32_t size = ((static_cast<uint8_t>(d[2]) << 8) | static_cast<uint8_t>(d[3])) >> 3;
        if (size + 4 != d.size())
            continue;
        uint32_t length = size + 7;
        uint8_t adts[7] = {0xFF,
                           0xF1,
                           static_cast<uint8_t>((1 << 6) | (11 << 2) | 0),
                           static_cast<uint8_t>((1 << 6) | ((length >> 11) & 3)),
                           static_cast<uint8_t>(length >> 3),
                           static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                           0xFC};
        out.append(reinterpret_cast<char*>(adts), 7);
        out.append(d, 4, size);
    }
    return out;
}

// Bytes as lower-case hexadecimal text (SDP "config" parameters).
inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string Concatenate(const std::vector<testhost::Packet>& frames)
{
    std::string out;
    for (const auto& p : frames)
        out += p.data;
    return out;
}

} // namespace rtsptest
