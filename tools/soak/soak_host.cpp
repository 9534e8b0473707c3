// The host side of the fault soak: loads the plug-in, gives it its configuration documents and lets
// it run until standard input closes, keeping nothing in memory. Video frames go to one file per
// stream and segment (a new segment begins at a key frame once the current one is old enough, so
// each decodes on its own); log lines and status documents go to files of bounded size.
//
//   torvane_soak_host [--segment-seconds N] <libTorvane.so> <output folder> <document.xml>...
//
// Every document is given to the plug-in in turn (for example the host's globals, then the devices).
//
// log.txt has one line a log message: seconds since the start, level, text.
//
// Standard output, one line each:
//   SEGMENT <source> <frames> <path>        a finished segment (the driver checks and removes it)
//   STATS <seconds> <source>=<frames>/<key frames>/<bytes> ... logs=<n> statuses=<n>
//   PROBLEM  <text>                         a fault in the plug-in's handling of host buffers
// The process's memory and descriptors are the plug-in's plus this fixed overhead: the driver reads
// them from /proc.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/testhost/TestHost.h"

namespace {

const uint32_t kVideoPacket = 1;
const uint32_t kStatusPacket = 4;
const uint32_t kKeyFrame = 1;
// Past this the log and status files only count.
const std::streamoff kMaxTextFile = 64 << 20;

struct StreamFile {
    std::ofstream out;
    std::string path;
    uint32_t segment = 0;
    uint64_t segmentFrames = 0;
    std::chrono::steady_clock::time_point opened;
    uint64_t frames = 0;
    uint64_t keyFrames = 0;
    uint64_t bytes = 0;
};

class Recorder {
public:
    Recorder(std::string folder, int segmentSeconds)
        : folder(std::move(folder)),
          segmentLength(std::chrono::seconds(segmentSeconds)),
          log(this->folder + "/log.txt"),
          statuses(this->folder + "/status.txt")
    {
    }

    bool Take(const testhost::Packet& p)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (p.Type() == kVideoPacket) {
            Frame(p);
        } else if (p.IsLogMessage()) {
            ++logs;
            if (log.tellp() < kMaxTextFile)
                log << Seconds() << ' ' << p.Level() << ' ' << p.Text() << '\n';
        } else if (p.Type() == kStatusPacket) {
            ++statusCount;
            if (statuses.tellp() < kMaxTextFile)
                statuses << p.data << '\n';
        }
        return true;
    }

    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); }

    void PrintStats(double seconds)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::printf("STATS %.1f", seconds);
        for (const auto& entry : streams)
            std::printf(" 0x%08x=%llu/%llu/%llu", entry.first, static_cast<unsigned long long>(entry.second.frames),
                        static_cast<unsigned long long>(entry.second.keyFrames),
                        static_cast<unsigned long long>(entry.second.bytes));
        std::printf(" logs=%llu statuses=%llu\n", static_cast<unsigned long long>(logs),
                    static_cast<unsigned long long>(statusCount));
        std::fflush(stdout);
        log.flush();
        statuses.flush();
    }

    void CloseAll()
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& entry : streams)
            Finish(entry.first, entry.second);
    }

private:
    void Frame(const testhost::Packet& p)
    {
        const uint32_t source = p.Source();
        StreamFile& stream = streams[source];
        const bool key = p.Byte(50) == kKeyFrame;
        const auto now = std::chrono::steady_clock::now();
        if (key && (!stream.out.is_open() || now - stream.opened >= segmentLength)) {
            Finish(source, stream);
            char name[64];
            std::snprintf(name, sizeof name, "/0x%08x-%06u.264", source, stream.segment++);
            stream.path = folder + name;
            stream.out.open(stream.path, std::ios::binary | std::ios::trunc);
            stream.opened = now;
            stream.segmentFrames = 0;
        }
        ++stream.frames;
        stream.keyFrames += key;
        stream.bytes += p.data.size();
        // Frames before the stream's first key frame cannot be decoded alone: counted, not written.
        if (stream.out.is_open()) {
            stream.out.write(p.data.data(), std::streamsize(p.data.size()));
            ++stream.segmentFrames;
        }
    }

    void Finish(uint32_t source, StreamFile& stream)
    {
        if (!stream.out.is_open())
            return;
        stream.out.close();
        std::printf("SEGMENT 0x%08x %llu %s\n", source, static_cast<unsigned long long>(stream.segmentFrames),
                    stream.path.c_str());
        std::fflush(stdout);
    }

    std::mutex lock;
    const std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    const std::string folder;
    const std::chrono::steady_clock::duration segmentLength;
    std::map<uint32_t, StreamFile> streams;
    std::ofstream log;
    std::ofstream statuses;
    uint64_t logs = 0;
    uint64_t statusCount = 0;
};

int Usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--segment-seconds N] <plug-in library> <output folder> <document.xml>...\n",
                 program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int segmentSeconds = 20;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--segment-seconds") {
        segmentSeconds = std::atoi(argv[2]);
        first = 3;
    }
    if (argc - first < 3 || segmentSeconds <= 0)
        return Usage(argv[0]);
    Recorder recorder(argv[first + 1], segmentSeconds);
    testhost::TestHost host;
    host.SetPacketObserver([&recorder](const testhost::Packet& p) { return recorder.Take(p); });
    std::string error;
    if (!host.Start(argv[first], std::vector<std::string>(argv + first + 2, argv + argc), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // Stats every second until standard input closes.
    const auto begin = std::chrono::steady_clock::now();
    std::atomic<bool> ended{false};
    std::thread watcher([&ended] {
        char buffer[256];
        while (read(0, buffer, sizeof buffer) > 0) {
        }
        ended.store(true);
    });
    for (auto next = begin + std::chrono::seconds(1); !ended.load(); next += std::chrono::seconds(1)) {
        while (!ended.load() && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        recorder.PrintStats(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    watcher.join();
    host.Close();
    host.JoinRead();
    host.Unload();
    recorder.CloseAll();
    recorder.PrintStats(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    return host.PrintProblems() ? 0 : 1;
}
