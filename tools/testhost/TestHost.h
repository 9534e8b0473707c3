#pragma once
// A stand-in for the video-management host: loads the plug-in library, drives its seven entry
// points, records every packet the plug-in sends and keeps account of the buffers it lends.
// It knows the host records only by their byte offsets, independently of the plug-in's headers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhost {

const uint32_t kPacketSize = 184;

// One packet as the callback received it: the full 184-byte record and a copy of its data.
struct Packet {
    std::vector<uint8_t> header; // 184 bytes
    std::string data;            // copied by the data length (cipher: by the input length)
    const void* dataPointer = nullptr;

    uint32_t Word(size_t offset) const;
    uint16_t Half(size_t offset) const;
    uint8_t Byte(size_t offset) const { return header.at(offset); }
    uint32_t DataLength() const { return Word(8); }
    uint32_t Source() const { return Word(16); }
    uint32_t Type() const { return Word(24); }
    uint32_t Code() const { return Word(28); }
    uint32_t Level() const { return Word(40); }
    bool IsLogMessage() const { return Type() == 0x40 && Code() == 0x1000002; }
    // Log text without the terminating NUL that plain log messages count.
    std::string Text() const;
};

class TestHost {
public:
    TestHost();
    ~TestHost(); // stops a running Read, unloads, closes the library

    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    typedef int32_t (*PacketFunction)(void* packet, int32_t reserved);
    // The host's packet function, and making this host the one it reports to, for tests that
    // call the plug-in's senders in-process instead of loading the library.
    static PacketFunction Callback() { return &TestHost::OnCallback; }
    void Attach();

    // dlopen and resolve the seven entry points.
    bool OpenLibrary(const std::string& path, std::string* error = nullptr);
    void CloseLibrary();

    // The entry points. Load builds the host's HostInfo and PluginInfo records.
    int32_t Load();
    int32_t Unload();
    int32_t Open();
    int32_t Close();
    int32_t Read();
    // Read on a thread of its own, as the host does.
    void StartRead();
    void JoinRead();
    bool ReadRunning() const { return readRunning.load(); }

    // Lends a buffer holding data; true when the plug-in took it.
    bool Write(uint32_t address, const std::string& data);
    bool Ioctl(uint32_t code, const std::string& data);
    // Calls the entry point with a null data pointer and a non-zero length.
    bool WriteNullData(uint32_t address, uint32_t length);

    // How a host program starts with its devices: the library opened, Load, Open, Read on its own
    // thread, then each configuration document read from its file and given in turn. False, with the
    // reason, when a file cannot be read or the library does not open; a document the plug-in did not
    // take is a PROBLEM line on standard output.
    bool Start(const std::string& library, const std::vector<std::string>& documentFiles, std::string* error);

    // PluginInfo as Load left it (64 bytes; fields the plug-in must not touch hold 0xEE).
    std::vector<uint8_t> PluginInfoBytes() const;

    // Sees every packet as it arrives (on the plug-in's thread, before it is kept), so a program can
    // count or write what it receives as it goes; a packet the observer takes (returns true for) is
    // not kept. Set it before StartRead.
    using PacketObserver = std::function<bool(const Packet&)>;
    void SetPacketObserver(PacketObserver seen) { observer = std::move(seen); }
    // Whether video and audio packets are kept for Packets() (they are by default); without them a
    // long run keeps flat memory.
    void SetRetainMedia(bool retain) { retainMedia.store(retain); }
    // Sees each video and audio packet's raw 184-byte record in place of the observer, its data neither
    // copied nor kept, so that a host that only counts frames costs next to nothing beside the plug-in.
    // The record's header is still checked. Set it before StartRead.
    using MediaTap = std::function<void(const uint8_t* record)>;
    void SetMediaTap(MediaTap tap) { mediaTap = std::move(tap); }

    std::vector<Packet> Packets() const;
    std::vector<std::string> LogLines() const;
    size_t CountLogLines(const std::string& text) const;
    void ClearPackets();
    // Waits (bounded) until the predicate holds for the packets received so far.
    bool WaitFor(const std::function<bool(const std::vector<Packet>&)>& predicate, int timeoutMs = 10000) const;
    bool WaitForLog(const std::string& text, int timeoutMs = 10000) const;

    // The answer to log-threshold queries.
    void SetLogThreshold(int32_t level) { threshold.store(level); }
    // The next cipher answers (positive: ask for a bigger buffer; negative: error); when empty
    // the host performs its own reversible transform.
    void ScriptCipherResults(const std::vector<int32_t>& results);
    static std::string HostCipherEncrypt(const std::string& clear);

    // Buffer accounting: every fault seen so far (release of an untaken, unknown or already
    // released buffer, a reply written outside its field, a malformed packet header).
    std::vector<std::string> Problems() const;
    // Buffers the plug-in took and has not released yet.
    size_t UnreleasedBuffers() const;
    size_t TakenBuffers() const;
    // Prints each fault and the buffers never released as "PROBLEM  ..." lines on standard output;
    // true when there was none.
    bool PrintProblems() const;

private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> memory;
        size_t size = 0;
        bool decided = false; // the lending call has returned
        bool taken = false;
        int releases = 0;
    };

    static int32_t OnCallback(void* packet, int32_t reserved);
    int32_t OnPacket(const uint8_t* raw);
    int32_t OnCipher(uint8_t* raw, Packet& record);
    const void* LendBuffer(const std::string& data);
    void MarkTaken(const void* buffer, bool taken);
    void AddProblem(const std::string& problem);

    typedef int32_t (*Entry0)();
    typedef int32_t (*Entry2)(void*, void*);

    void* library = nullptr;
    Entry2 load = nullptr;
    Entry0 unload = nullptr;
    Entry0 open = nullptr;
    Entry0 close = nullptr;
    Entry0 read = nullptr;
    Entry2 write = nullptr;
    Entry2 ioctl = nullptr;
    bool loaded = false;

    std::vector<uint8_t> hostInfo;
    std::vector<uint8_t> pluginInfo;

    std::atomic<int32_t> threshold{0};
    std::thread readThread;
    std::atomic<bool> readRunning{false};

    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::vector<Packet> packets;
    std::vector<std::string> problems;
    std::map<const void*, Buffer> buffers;
    std::vector<int32_t> cipherScript;
    PacketObserver observer;
    MediaTap mediaTap;
    std::atomic<bool> retainMedia{true};
};

} // namespace testhost
