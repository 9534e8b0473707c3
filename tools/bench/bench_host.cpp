// The host side of the whole-plug-in N-stream benchmark: loads the plug-in, gives it its configuration
// documents (the host's devices) and counts the frames of every stream without keeping or copying any,
// so that the process costs what the plug-in costs. tools/bench/nstream.py drives it.
//
//   torvane_bench_host [--log FILE] <libTorvane.so> <document.xml>...
//
// Standard input, one command a line:
//   counts      prints a COUNTS line at once
// When standard input closes the host closes and unloads the plug-in, prints a last COUNTS line and
// any fault in the plug-in's handling of host buffers, and ends.
//
// Standard output:
//   COUNTS <seconds> <source>=<frames>/<key frames>/<bytes> ... logs=<n> errors=<n> emfile=<n>
//       video frames per stream source so far; log lines, those of level 75 and above, and those that
//       say the process ran out of descriptors
//   PROBLEM  <text>
// --log FILE keeps the log lines (seconds since the start, level, text), up to a bounded size.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/testhost/TestHost.h"

namespace {

const uint32_t kVideoPacket = 1;
const uint32_t kKeyFrame = 1;
const uint32_t kErrorLevel = 75;
const std::streamoff kMaxLogFile = 64 << 20;

uint32_t RecordWord(const uint8_t* record, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, record + offset, 4);
    return v;
}

struct StreamCount {
    uint64_t frames = 0;
    uint64_t keyFrames = 0;
    uint64_t bytes = 0;
};

class FrameCounter {
public:
    explicit FrameCounter(const std::string& logPath)
    {
        if (!logPath.empty())
            log.open(logPath, std::ios::trunc);
    }

    // Runs on the plug-in's thread for every video and audio packet.
    void Media(const uint8_t* record)
    {
        if (RecordWord(record, 24) != kVideoPacket)
            return;
        std::lock_guard<std::mutex> guard(lock);
        StreamCount& count = streams[RecordWord(record, 16)];
        ++count.frames;
        count.keyFrames += record[50] == kKeyFrame;
        count.bytes += RecordWord(record, 8);
    }

    bool Other(const testhost::Packet& p)
    {
        if (!p.IsLogMessage())
            return true;
        const std::string text = p.Text();
        std::lock_guard<std::mutex> guard(lock);
        ++logs;
        errors += p.Level() >= kErrorLevel;
        outOfDescriptors += text.find("Too many open files") != std::string::npos;
        if (log.is_open() && log.tellp() < kMaxLogFile)
            log << Seconds() << ' ' << p.Level() << ' ' << text << '\n';
        return true;
    }

    void Print()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::printf("COUNTS %.3f", Seconds());
        for (const auto& entry : streams)
            std::printf(" 0x%08x=%llu/%llu/%llu", entry.first, static_cast<unsigned long long>(entry.second.frames),
                        static_cast<unsigned long long>(entry.second.keyFrames),
                        static_cast<unsigned long long>(entry.second.bytes));
        std::printf(" logs=%llu errors=%llu emfile=%llu\n", static_cast<unsigned long long>(logs),
                    static_cast<unsigned long long>(errors), static_cast<unsigned long long>(outOfDescriptors));
        std::fflush(stdout);
        if (log.is_open())
            log.flush();
    }

private:
    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); }

    std::mutex lock;
    const std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    std::map<uint32_t, StreamCount> streams;
    std::ofstream log;
    uint64_t logs = 0;
    uint64_t errors = 0;
    uint64_t outOfDescriptors = 0;
};

} // namespace

int main(int argc, char** argv)
{
    std::string logPath;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--log") {
        logPath = argv[2];
        first = 3;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: %s [--log FILE] <plug-in library> <document.xml>...\n", argv[0]);
        return 2;
    }
    FrameCounter counter(logPath);
    testhost::TestHost host;
    host.SetMediaTap([&counter](const uint8_t* record) { counter.Media(record); });
    host.SetPacketObserver([&counter](const testhost::Packet& p) { return counter.Other(p); });
    std::string error;
    if (!host.Start(argv[first], std::vector<std::string>(argv + first + 1, argv + argc), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    for (std::string line; std::getline(std::cin, line);) {
        if (line == "counts")
            counter.Print();
    }
    host.Close();
    host.JoinRead();
    host.Unload();
    counter.Print();
    return host.PrintProblems() ? 0 : 1;
}
