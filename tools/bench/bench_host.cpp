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
//   COUNTS <seconds> <source>=<frames>/<key frames>/<bytes> ... logs=<n> errors=<n> emfile=<n> uncounted=<n>
//       video frames per stream source so far; log lines, those of level 75 and above, and those that
//       say the process ran out of descriptors; frames of sources beyond what the host can tell apart
//   PROBLEM  <text>
// --log FILE keeps the log lines (seconds since the start, level, text), up to a bounded size.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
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

// The frames of every source, written by the plug-in's thread alone and read by the main thread when
// it prints: a fixed table probed from the source, so that counting a frame takes no lock, no
// allocation and no tree walk. A slot, once given to a source, keeps it.
class SourceTable {
public:
    struct Count {
        uint32_t source;
        uint64_t frames;
        uint64_t keyFrames;
        uint64_t bytes;
    };

    // Plug-in thread only.
    void Add(uint32_t source, bool keyFrame, uint32_t bytes)
    {
        Slot* slot = Find(source);
        if (slot == nullptr) {
            Bump(uncounted, 1);
            return;
        }
        Bump(slot->frames, 1);
        Bump(slot->keyFrames, keyFrame ? 1 : 0);
        Bump(slot->bytes, bytes);
    }

    // Any thread: the sources counted so far, in order.
    std::vector<Count> Snapshot() const
    {
        std::vector<Count> out;
        for (const Slot& slot : slots) {
            if (slot.used.load(std::memory_order_acquire) == 0)
                continue;
            out.push_back(Count{slot.source, slot.frames.load(std::memory_order_relaxed),
                                slot.keyFrames.load(std::memory_order_relaxed),
                                slot.bytes.load(std::memory_order_relaxed)});
        }
        std::sort(out.begin(), out.end(), [](const Count& a, const Count& b) { return a.source < b.source; });
        return out;
    }

    // Frames of sources that found no free slot.
    uint64_t Uncounted() const { return uncounted.load(std::memory_order_relaxed); }

private:
    // A power of two, far more than the 255 devices' streams that can reach the host.
    static const size_t kSlots = 4096;
    // A bounded probe: a full table counts the frame as uncounted instead of walking it all.
    static const size_t kMaxProbe = 64;

    struct Slot {
        std::atomic<uint32_t> used{0};
        uint32_t source = 0; // written before 'used' is released, never after
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> keyFrames{0};
        std::atomic<uint64_t> bytes{0};
    };

    // One writer: a plain load and store are enough, and cost no locked instruction.
    static void Bump(std::atomic<uint64_t>& value, uint64_t by)
    {
        value.store(value.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }

    Slot* Find(uint32_t source)
    {
        // The device number sits in the second byte, the stream in the first: both mixed in.
        size_t index = (source ^ (source >> 8) * 31u ^ (source >> 16) * 131u) & (kSlots - 1);
        for (size_t probe = 0; probe < kMaxProbe; ++probe, index = (index + 1) & (kSlots - 1)) {
            Slot& slot = slots[index];
            if (slot.used.load(std::memory_order_relaxed) == 0) {
                slot.source = source;
                slot.used.store(1, std::memory_order_release);
                return &slot;
            }
            if (slot.source == source)
                return &slot;
        }
        return nullptr;
    }

    Slot slots[kSlots];
    std::atomic<uint64_t> uncounted{0};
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
        streams.Add(RecordWord(record, 16), record[50] == kKeyFrame, RecordWord(record, 8));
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
        for (const SourceTable::Count& count : streams.Snapshot())
            std::printf(" 0x%08x=%llu/%llu/%llu", count.source, static_cast<unsigned long long>(count.frames),
                        static_cast<unsigned long long>(count.keyFrames), static_cast<unsigned long long>(count.bytes));
        std::printf(" logs=%llu errors=%llu emfile=%llu uncounted=%llu\n", static_cast<unsigned long long>(logs),
                    static_cast<unsigned long long>(errors), static_cast<unsigned long long>(outOfDescriptors),
                    static_cast<unsigned long long>(streams.Uncounted()));
        std::fflush(stdout);
        if (log.is_open())
            log.flush();
    }

private:
    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); }

    std::mutex lock;
    const std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    SourceTable streams;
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
