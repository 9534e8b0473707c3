// Runs the plug-in as the host would: Load, Open, optionally one configuration document, Read
// on its own thread for a while, Close, Unload. Prints every packet as it arrives (video frames with
// their frame type) and any fault in the plug-in's handling of host buffers; writes the video
// frames of one stream, as received (Annex-B for H.264 and H.265), to a file as they arrive. Media
// packets are not kept, so a long run keeps flat memory.
//
//   torvane_host [options] <libTorvane.so> [configuration.xml|-] [seconds] [video file]
//
//   --video-source ADDRESS   the stream whose frames go to the video file (default 0x350100: plug-in
//                            0x35, device 1, input 0, main stream)
//   --talkback START:LENGTH  from START seconds on, for LENGTH seconds, Write 160 bytes of audio
//                            every 20 ms to the talk-back channel
//   --talkback-address A     where the talk-back audio goes (default 0x350118: device 1, channel 24)
//   --progress SECONDS       a progress line (frames, frame rate, bit rate, events) this often
//                            (default 5; 0: none)
//   --script FILE            host actions at given times, one a line: "SECONDS ioctl FILE" (a
//                            configuration document), "SECONDS write FILE [ADDRESS]" (a command
//                            document, or data for ADDRESS), "SECONDS restart" (Close, Unload, then
//                            Load, Open and Read again: the plug-in starts from its configuration file)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/testhost/TestHost.h"

namespace {

const uint32_t kVideoPacket = 1;
// The source word carries the context in its top bits; the file takes one stream only.
const uint32_t kDefaultVideoSource = 0x00350100;
const uint32_t kDefaultTalkbackAddress = 0x00350118;

const char* TypeName(uint32_t type)
{
    switch (type) {
    case 1:
        return "video";
    case 2:
        return "audio";
    case 4:
        return "status";
    case 0x40:
        return "log";
    case 0x100:
        return "description";
    case 0x200:
        return "release";
    case 0x8000:
        return "cipher";
    default:
        return "other";
    }
}

const char* FrameTypeName(uint8_t type)
{
    switch (type) {
    case 1:
        return "I key";
    case 2:
        return "P";
    case 3:
        return "B";
    case 4:
        return "S";
    default:
        return "none";
    }
}

// The description carries the devices' clear passwords to the host; what this host prints (and a run
// may keep on disk) shows them as "***".
std::string WithoutPasswords(std::string text)
{
    const std::string key = "password=\"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        at += key.size();
        const size_t end = text.find('"', at);
        if (end == std::string::npos)
            break;
        text.replace(at, end - at, "***");
    }
    return text;
}

void Print(const testhost::Packet& p)
{
    if (p.IsLogMessage()) {
        std::printf("log %3u  %s\n", p.Level(), p.Text().c_str());
    } else if (p.Type() == 4) {
        std::printf("%s  %s\n", TypeName(p.Type()), p.data.c_str());
    } else if (p.Type() == 0x100) {
        std::printf("%s  %s\n", TypeName(p.Type()), WithoutPasswords(p.data).c_str());
    } else if (p.Type() == kVideoPacket) {
        std::printf("video  source 0x%08x  %u bytes  code 0x%x  frame %s  flags 0x%02x  time %u.%03u\n", p.Source(),
                    p.DataLength(), p.Code(), FrameTypeName(p.Byte(50)), unsigned(p.Byte(51)), p.Word(44),
                    unsigned(p.Half(48)));
    } else if (p.Type() == 2) {
        std::printf("audio  source 0x%08x  %u bytes  code 0x%x  time %u.%03u\n", p.Source(), p.DataLength(), p.Code(),
                    p.Word(44), unsigned(p.Half(48)));
    } else {
        std::printf("%s  code 0x%x  length %u\n", TypeName(p.Type()), p.Code(), p.DataLength());
    }
}

bool ParseNumber(const char* text, uint32_t* value)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
    *value = uint32_t(v);
    return true;
}

bool ParseSpan(const char* text, double* start, double* length)
{
    char* end = nullptr;
    *start = std::strtod(text, &end);
    if (end == text || *end != ':' || *start < 0)
        return false;
    const char* rest = end + 1;
    *length = std::strtod(rest, &end);
    return end != rest && *end == '\0' && *length >= 0;
}

int Usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--video-source ADDRESS] [--talkback START:LENGTH] [--talkback-address ADDRESS]\n"
                 "       [--progress SECONDS] [--script FILE]\n"
                 "       <plug-in library> [configuration.xml|-] [seconds] [video file]\n",
                 program);
    return 2;
}

bool ReadFile(const std::string& path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// One timed host action of a script.
struct Action {
    double at = 0;
    std::string kind; // "ioctl", "write" or "restart"
    std::string document;
    uint32_t address = 0;
    std::string line;
};

bool ReadScript(const std::string& path, std::vector<Action>* actions)
{
    std::string text;
    if (!ReadFile(path, &text))
        return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Action action;
        std::string file;
        if (!(words >> action.at >> action.kind) || action.kind[0] == '#')
            continue;
        action.line = line;
        if (action.kind == "ioctl" || action.kind == "write") {
            std::string address;
            if (!(words >> file) || !ReadFile(file, &action.document)) {
                std::fprintf(stderr, "script: cannot read the document of \"%s\"\n", line.c_str());
                return false;
            }
            if ((words >> address) && !ParseNumber(address.c_str(), &action.address))
                return false;
        } else if (action.kind != "restart") {
            std::fprintf(stderr, "script: unknown action in \"%s\"\n", line.c_str());
            return false;
        }
        actions->push_back(action);
    }
    std::stable_sort(actions->begin(), actions->end(), [](const Action& a, const Action& b) { return a.at < b.at; });
    return true;
}

// What the host received so far, told as it arrives; printed lines never interleave.
class Recorder {
public:
    Recorder(uint32_t videoSource, std::ofstream* video)
        : m_videoSource(videoSource),
          m_video(video)
    {
    }

    void OnPacket(const testhost::Packet& p)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Print(p);
        if (p.Type() == kVideoPacket && p.Source() == m_videoSource) {
            ++m_frames;
            m_keyFrames += p.Byte(50) == 1;
            m_bytes += p.data.size();
            if (m_video->is_open())
                m_video->write(p.data.data(), std::streamsize(p.data.size()));
        } else if (p.Type() == 4) {
            for (const char* event : {"Motion=\"1\"", "Alarm=\"1\"", "Loss=\"1\"", "Alarm=\"0\"", "Motion=\"0\""})
                m_events += p.data.find(event) != std::string::npos;
        }
    }

    void Say(const char* format, const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::printf(format, text.c_str());
        std::fflush(stdout);
    }

    // Frames, frame rate and bit rate since the last line, the events so far.
    void Progress(double seconds)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const double span = seconds - m_lastSeconds;
        const double rate = span > 0 ? double(m_frames - m_lastFrames) / span : 0;
        const double kbps = span > 0 ? double(m_bytes - m_lastBytes) * 8 / span / 1000 : 0;
        std::printf("progress  %.1f s  frames %zu  fps %.1f  kbit/s %.0f  events %zu\n", seconds, m_frames, rate, kbps,
                    m_events);
        std::fflush(stdout);
        m_lastSeconds = seconds;
        m_lastFrames = m_frames;
        m_lastBytes = m_bytes;
    }

    size_t Frames() const { return m_frames; }
    size_t KeyFrames() const { return m_keyFrames; }

private:
    std::mutex m_lock;
    uint32_t m_videoSource;
    std::ofstream* m_video;
    size_t m_frames = 0;
    size_t m_keyFrames = 0;
    uint64_t m_bytes = 0;
    size_t m_events = 0;
    double m_lastSeconds = 0;
    size_t m_lastFrames = 0;
    uint64_t m_lastBytes = 0;
};

// Audio for the talk-back channel: a steady tone in 8 kHz mu-law, 20 ms a buffer.
std::string TalkbackBuffer(uint32_t sequence)
{
    std::string buffer(160, '\0');
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = char(((sequence * 160 + i) % 16 < 8) ? 0x8f : 0x0f);
    return buffer;
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t videoSource = kDefaultVideoSource;
    uint32_t talkbackAddress = kDefaultTalkbackAddress;
    double talkbackStart = -1;
    double talkbackLength = 0;
    double progressSeconds = 5;
    std::vector<Action> actions;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--video-source" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], &videoSource))
                return Usage(argv[0]);
        } else if (arg == "--talkback-address" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], &talkbackAddress))
                return Usage(argv[0]);
        } else if (arg == "--talkback" && i + 1 < argc) {
            if (!ParseSpan(argv[++i], &talkbackStart, &talkbackLength))
                return Usage(argv[0]);
        } else if (arg == "--progress" && i + 1 < argc) {
            char* end = nullptr;
            progressSeconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || progressSeconds < 0)
                return Usage(argv[0]);
        } else if (arg == "--script" && i + 1 < argc) {
            if (!ReadScript(argv[++i], &actions))
                return Usage(argv[0]);
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            return Usage(argv[0]);
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.empty() || positional.size() > 4)
        return Usage(argv[0]);

    std::string configuration;
    if (positional.size() > 1 && std::string(positional[1]) != "-" && !ReadFile(positional[1], &configuration)) {
        std::fprintf(stderr, "cannot read %s\n", positional[1]);
        return 2;
    }
    int seconds = positional.size() > 2 ? std::atoi(positional[2]) : 10;
    if (seconds < 0)
        seconds = 0;
    std::ofstream video;
    if (positional.size() > 3) {
        video.open(positional[3], std::ios::binary | std::ios::trunc);
        if (!video) {
            std::fprintf(stderr, "cannot write %s\n", positional[3]);
            return 2;
        }
    }

    testhost::TestHost host;
    Recorder recorder(videoSource, &video);
    host.SetRetainMedia(false);
    host.SetPacketObserver([&recorder](const testhost::Packet& p) {
        recorder.OnPacket(p);
        return false; // kept or not as SetRetainMedia says
    });
    std::string error;
    if (!host.OpenLibrary(positional[0], &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    host.Load();
    host.Open();
    host.StartRead();
    if (!configuration.empty() && !host.Ioctl(2, configuration))
        std::fprintf(stderr, "the plug-in did not take the configuration document\n");

    // The run: the script's actions when due, talk-back audio while its span lasts, a progress line
    // now and then; otherwise short sleeps.
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    const auto talkFrom = begin + std::chrono::milliseconds(int64_t(talkbackStart * 1000));
    const auto talkTo = talkFrom + std::chrono::milliseconds(int64_t(talkbackLength * 1000));
    uint32_t talkbackBuffers = 0;
    uint64_t talkbackBytes = 0;
    uint32_t talkbackRefused = 0;
    size_t nextAction = 0;
    double nextProgress = progressSeconds;
    for (auto now = begin; now < end; now = std::chrono::steady_clock::now()) {
        const double elapsed = std::chrono::duration<double>(now - begin).count();
        while (nextAction < actions.size() && actions[nextAction].at <= elapsed) {
            const Action& action = actions[nextAction++];
            recorder.Say("action  %s\n", action.line);
            bool taken = true;
            if (action.kind == "ioctl") {
                taken = host.Ioctl(2, action.document);
            } else if (action.kind == "write") {
                taken = host.Write(action.address, action.document);
            } else {
                host.Close();
                host.JoinRead();
                host.Unload();
                host.Load();
                host.Open();
                host.StartRead();
            }
            if (!taken)
                recorder.Say("PROBLEM  the plug-in did not take the document of \"%s\"\n", action.line);
        }
        if (progressSeconds > 0 && elapsed >= nextProgress) {
            recorder.Progress(elapsed);
            nextProgress += progressSeconds;
        }
        if (talkbackStart >= 0 && now >= talkFrom && now < talkTo) {
            const std::string buffer = TalkbackBuffer(talkbackBuffers++);
            if (host.Write(talkbackAddress, buffer))
                talkbackBytes += buffer.size();
            else
                ++talkbackRefused;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::min<int64_t>(100, std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1)));
        }
    }
    host.Close();
    host.JoinRead();
    host.Unload();

    if (video.is_open()) {
        video.close();
        std::printf("file  %zu frames  %zu key frames  of source 0x%08x\n", recorder.Frames(), recorder.KeyFrames(),
                    videoSource);
    }
    if (talkbackStart >= 0)
        std::printf("talkback  %u buffers  %llu bytes written  %u refused\n", talkbackBuffers,
                    static_cast<unsigned long long>(talkbackBytes), talkbackRefused);
    return host.PrintProblems() ? 0 : 1;
}
