/*
 * Plays the host's side of the plug-in interface: it calls the library's entry points with records
 * laid out by byte offset and judges what comes back through a single callback. Documents and data
 * go out as lent buffers entered in a map; packets return through OnCallback to OnPacket, which
 * checks, answers and keeps them, and matches each release against that map. One mutex guards
 * packets, problems, buffers and the cipher script, because packets can arrive on the read thread
 * while another thread lends or waits. The order is OpenLibrary, Load, Open, StartRead, and at the
 * end Close, JoinRead, Unload.
 */
#include "tools/testhost/TestHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testhost {

namespace {

// Pointers are copied into and out of the records as 4 bytes, which would cut a 64-bit address in
// half.
static_assert(sizeof(void*) == 4, "the host records have 32-bit pointers");

// The callback's arguments do not say which host is meant, so packets go to the one stored here
// last.
std::atomic<TestHost*> current{nullptr};

// Fills records before a call; a byte that differs afterwards was written by the plug-in.
const uint8_t kSentinel = 0xEE;
const char kCipherTag[] = "TH";

// memcpy lets the offset be unaligned; the value is in the machine's own byte order.
uint32_t GetWord(const uint8_t* p, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

void PutWord(uint8_t* p, size_t offset, uint32_t v)
{
    std::memcpy(p + offset, &v, 4);
}

void PutPointer(uint8_t* p, size_t offset, const void* ptr)
{
    std::memcpy(p + offset, &ptr, 4);
}

// Its own inverse: 0x41 becomes 0x1B, and 0x1B becomes 0x41 again.
std::string Xor(const std::string& in)
{
    std::string out(in);
    for (char& c : out)
        c = char(c ^ 0x5A);
    return out;
}

// Checks that a reply record was written only at its one field.
bool OnlyFieldWritten(const std::vector<uint8_t>& record, size_t field)
{
    for (size_t i = 0; i < record.size(); ++i) {
        // For field 20 of a 24-byte record, bytes 20 to 23 are skipped and bytes 0 to 19 must
        // still hold the filler.
        if (i >= field && i < field + 4)
            continue;
        if (record[i] != kSentinel)
            return false;
    }
    return true;
}

} // namespace

uint32_t Packet::Word(size_t offset) const
{
    return GetWord(header.data(), offset);
}

uint16_t Packet::Half(size_t offset) const
{
    uint16_t v;
    std::memcpy(&v, header.data() + offset, 2);
    return v;
}

std::string Packet::Text() const
{
    std::string t = data;
    if (!t.empty() && t.back() == '\0')
        t.pop_back();
    return t;
}

TestHost::TestHost()
    : hostInfo(32, kSentinel),
      pluginInfo(64, kSentinel)
{
}

// Read runs library code on its thread, so it has to be ended by Close and joined before the
// library is unloaded and unmapped.
TestHost::~TestHost()
{
    if (readRunning.load() && close)
        close();
    JoinRead();
    if (loaded && unload)
        unload();
    CloseLibrary();
}

bool TestHost::OpenLibrary(const std::string& path, std::string* error)
{
    CloseLibrary();
    // RTLD_NOW makes an unresolved function fail here instead of at some later call.
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        if (error)
            *error = dlerror();
        return false;
    }
    // Each missing name overwrites the error, so with both Open and Read absent the message names
    // Read.
    auto resolve = [&](const char* name) {
        void* symbol = dlsym(library, name);
        if (!symbol && error)
            *error = std::string("missing entry point ") + name;
        return symbol;
    };
    load = reinterpret_cast<Entry2>(resolve("Load"));
    unload = reinterpret_cast<Entry0>(resolve("Unload"));
    open = reinterpret_cast<Entry0>(resolve("Open"));
    close = reinterpret_cast<Entry0>(resolve("Close"));
    read = reinterpret_cast<Entry0>(resolve("Read"));
    write = reinterpret_cast<Entry2>(resolve("Write"));
    ioctl = reinterpret_cast<Entry2>(resolve("IOCTL"));
    if (!load || !unload || !open || !close || !read || !write || !ioctl) {
        CloseLibrary();
        return false;
    }
    current.store(this);
    return true;
}

void TestHost::Attach()
{
    current.store(this);
}

void TestHost::CloseLibrary()
{
    if (library)
        dlclose(library);
    library = nullptr;
    load = write = ioctl = nullptr;
    unload = open = close = read = nullptr;
    // Gives up the callback only if this host still holds it; a host attached since then keeps its
    // place. The exchange overwrites its first argument on failure, hence the local copy.
    TestHost* self = this;
    current.compare_exchange_strong(self, nullptr);
}

int32_t TestHost::Load()
{
    // Set before the entry point runs, so packets sent during Load already find this host.
    current.store(this);
    std::fill(hostInfo.begin(), hostInfo.end(), kSentinel);
    std::fill(pluginInfo.begin(), pluginInfo.end(), kSentinel);
    PacketFunction callback = &TestHost::OnCallback;
    std::memcpy(hostInfo.data() + 12, &callback, 4);
    // Set whatever Load returns, so the destructor calls Unload even after an error result.
    loaded = true;
    return load(hostInfo.data(), pluginInfo.data());
}

int32_t TestHost::Unload()
{
    // Cleared first, so the destructor does not unload a second time.
    loaded = false;
    return unload();
}

int32_t TestHost::Open()
{
    return open();
}

int32_t TestHost::Close()
{
    return close();
}

int32_t TestHost::Read()
{
    return read();
}

void TestHost::StartRead()
{
    // Assigning to a thread that is still joinable would terminate the program, so this waits for
    // an earlier Read to return.
    JoinRead();
    // Set here and not in the thread, so a destructor that runs straight away still knows to call
    // Close.
    readRunning.store(true);
    readThread = std::thread([this] {
        read();
        readRunning.store(false);
    });
}

void TestHost::JoinRead()
{
    if (readThread.joinable())
        readThread.join();
}

// The buffer enters the map before the plug-in sees its address, so a release during the lending
// call is recognised. Entries are never erased: the memory stays valid, its address is not reused,
// and a late or second release can still be told apart.
const void* TestHost::LendBuffer(const std::string& data)
{
    Buffer b;
    // Empty data still gets one byte of memory, while the length told to the plug-in stays 0.
    b.size = std::max<size_t>(data.size(), 1);
    b.memory.reset(new uint8_t[b.size]);
    std::memcpy(b.memory.get(), data.data(), data.size());
    const void* p = b.memory.get();
    std::lock_guard<std::mutex> guard(lock);
    buffers[p] = std::move(b);
    return p;
}

// Settles the account once the plug-in's answer is known. Until then OnPacket can only count a
// release, so one for a buffer that turns out to be refused is reported here.
void TestHost::MarkTaken(const void* buffer, bool taken)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = buffers.find(buffer);
    if (it == buffers.end())
        return;
    it->second.decided = true;
    it->second.taken = taken;
    // The loop may release a buffer before the lending call has even returned.
    if (!taken && it->second.releases > 0)
        problems.push_back("release of a buffer the plug-in did not take");
}

bool TestHost::Write(uint32_t address, const std::string& data)
{
    const void* buffer = LendBuffer(data);
    std::vector<uint8_t> request(28, kSentinel);
    std::vector<uint8_t> reply(24, kSentinel);
    PutWord(request.data(), 16, uint32_t(data.size()));
    PutPointer(request.data(), 20, buffer);
    PutWord(request.data(), 24, address);
    // Preset to "not taken", so a plug-in that leaves the reply alone counts as refusing.
    PutWord(reply.data(), 20, 0);
    write(request.data(), reply.data());
    uint32_t taken = GetWord(reply.data(), 20);
    if (!OnlyFieldWritten(reply, 20))
        AddProblem("Write reply written outside its field");
    // Another value, such as 2, is reported and then treated as a refusal.
    if (taken != 0 && taken != 1)
        AddProblem("Write reply field holds " + std::to_string(taken));
    MarkTaken(buffer, taken == 1);
    return taken == 1;
}

bool TestHost::Start(const std::string& library, const std::vector<std::string>& documentFiles, std::string* error)
{
    // All files are read before the library is opened, so an unreadable one fails without starting
    // the plug-in.
    std::vector<std::string> documents;
    for (const std::string& path : documentFiles) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            *error = "cannot read " + path;
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        documents.push_back(text.str());
    }
    if (!OpenLibrary(library, error))
        return false;
    Load();
    Open();
    StartRead();
    for (const std::string& document : documents) {
        // A refusal does not stop the start: later documents are still given and the result stays
        // true.
        if (!Ioctl(2, document))
            std::printf("PROBLEM  the plug-in did not take a configuration document\n");
    }
    return true;
}

// Lends nothing, so the call leaves no trace in the buffer accounts.
bool TestHost::WriteNullData(uint32_t address, uint32_t length)
{
    std::vector<uint8_t> request(28, kSentinel);
    std::vector<uint8_t> reply(24, kSentinel);
    PutWord(request.data(), 16, length);
    PutPointer(request.data(), 20, nullptr);
    PutWord(request.data(), 24, address);
    PutWord(reply.data(), 20, 0);
    write(request.data(), reply.data());
    return GetWord(reply.data(), 20) == 1;
}

// Same exchange as Write at other offsets: code at 8, length at 20, pointer at 24, answer at 16 of
// a 20-byte reply.
bool TestHost::Ioctl(uint32_t code, const std::string& data)
{
    const void* buffer = LendBuffer(data);
    std::vector<uint8_t> request(28, kSentinel);
    std::vector<uint8_t> reply(20, kSentinel);
    PutWord(request.data(), 8, code);
    PutWord(request.data(), 20, uint32_t(data.size()));
    PutPointer(request.data(), 24, buffer);
    PutWord(reply.data(), 16, 0);
    ioctl(request.data(), reply.data());
    uint32_t taken = GetWord(reply.data(), 16);
    if (!OnlyFieldWritten(reply, 16))
        AddProblem("IOCTL reply written outside its field");
    if (taken != 0 && taken != 1)
        AddProblem("IOCTL reply field holds " + std::to_string(taken));
    MarkTaken(buffer, taken == 1);
    return taken == 1;
}

std::vector<uint8_t> TestHost::PluginInfoBytes() const
{
    return pluginInfo;
}

int32_t TestHost::OnCallback(void* packet, int32_t reserved)
{
    TestHost* host = current.load();
    if (!host || !packet)
        return 0;
    if (reserved != 0)
        host->AddProblem("callback called with a non-zero second argument");
    return host->OnPacket(static_cast<uint8_t*>(packet));
}

// Runs on whichever thread the plug-in calls from; the returned value is the host's answer to the
// plug-in.
int32_t TestHost::OnPacket(const uint8_t* raw)
{
    const uint32_t rawType = GetWord(raw, 24);
    // Tapped media returns early: it reaches neither the observer nor the packet list, and wakes
    // no waiter.
    if (mediaTap && (rawType == 1 || rawType == 2)) {
        if (GetWord(raw, 0) != kPacketSize || GetWord(raw, 4) != 1 || GetWord(raw, 20) != 0)
            AddProblem("malformed packet header (type " + std::to_string(rawType) + ")");
        if (GetWord(raw, 8) > 0 && GetWord(raw, 12) == 0)
            AddProblem("packet with a length and no data");
        mediaTap(raw);
        return 0;
    }
    Packet record;
    // Copied before OnCipher writes to the raw record, so the kept header shows the request as it
    // was sent.
    record.header.assign(raw, raw + kPacketSize);
    const uint32_t length = record.DataLength();
    const void* data = nullptr;
    std::memcpy(&data, raw + 12, 4);
    record.dataPointer = data;

    if (record.Word(0) != kPacketSize || record.Word(4) != 1 || record.Word(20) != 0)
        AddProblem("malformed packet header (type " + std::to_string(record.Type()) + ")");

    int32_t result = 0;
    const uint32_t type = record.Type();
    if (type == 0x8000) {
        result = OnCipher(const_cast<uint8_t*>(raw), record);
    } else if (type == 0x200) {
        // The first acceptable release overwrites the memory; faulty ones only add a problem. Each
        // release of a known buffer is counted, faulty or not.
        std::lock_guard<std::mutex> guard(lock);
        auto it = buffers.find(data);
        if (it == buffers.end()) {
            problems.push_back("release of a buffer the host never lent");
        } else if (it->second.decided && !it->second.taken) {
            problems.push_back("release of a buffer the plug-in did not take");
        } else if (it->second.releases > 0) {
            problems.push_back("buffer released twice");
        } else {
            // Anything the plug-in reads from it after this shows as garbage.
            std::memset(it->second.memory.get(), 0xDD, it->second.size);
        }
        if (it != buffers.end())
            ++it->second.releases;
    } else {
        if (length > 0 && !data)
            AddProblem("packet with a length and no data");
        else if (length > 0)
            record.data.assign(static_cast<const char*>(data), length);
        if (type == 0x40 && record.Code() == 0x1000001)
            result = threshold.load();
    }

    // Called with the mutex free, so the observer may use methods that lock it. A packet it takes
    // does not wake WaitFor.
    if (observer && observer(record))
        return result;
    if (retainMedia.load() || (type != 1 && type != 2)) {
        std::lock_guard<std::mutex> guard(lock);
        packets.push_back(std::move(record));
    }
    arrived.notify_all();
    return result;
}

// Transforms the plug-in's buffer in place: word 8 is its capacity, word 40 the input length and,
// on success, the output length. Returns 0 when done, the size needed when the buffer is too
// small, or a negative error.
int32_t TestHost::OnCipher(uint8_t* raw, Packet& record)
{
    const uint32_t capacity = GetWord(raw, 8);
    const uint32_t inputLength = GetWord(raw, 40);
    uint8_t* buffer = nullptr;
    std::memcpy(&buffer, raw + 12, 4);
    if (!buffer || inputLength > capacity) {
        AddProblem("cipher request with a bad buffer");
        return -1;
    }
    std::string input(reinterpret_cast<const char*>(buffer), inputLength);
    record.data = input;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A non-zero entry is returned at once with the buffer untouched; a zero lets the real
        // transform run. With {64, 0} the first request gets 64 and the second is processed.
        if (!cipherScript.empty()) {
            int32_t scripted = cipherScript.front();
            cipherScript.erase(cipherScript.begin());
            if (scripted != 0)
                return scripted;
        }
    }
    std::string output;
    if (record.Code() == 0x1000002) {
        output = HostCipherEncrypt(input);
    } else if (record.Code() == 0x1000400) {
        if (input.compare(0, 2, kCipherTag) != 0)
            return -2;
        output = Xor(input.substr(2));
    } else {
        return -1;
    }
    // Enciphering adds two bytes: 10 bytes in a buffer of 10 return 12 and change nothing, so the
    // request can be repeated with more room.
    if (output.size() > capacity)
        return int32_t(output.size());
    std::memcpy(buffer, output.data(), output.size());
    PutWord(raw, 40, uint32_t(output.size()));
    return 0;
}

// The tag itself is not transformed: "ab" becomes "TH;8".
std::string TestHost::HostCipherEncrypt(const std::string& clear)
{
    return kCipherTag + Xor(clear);
}

// Replaces whatever is left of an earlier script.
void TestHost::ScriptCipherResults(const std::vector<int32_t>& results)
{
    std::lock_guard<std::mutex> guard(lock);
    cipherScript = results;
}

// Takes the mutex, which is not recursive; code already holding it must push to the list directly,
// as MarkTaken does.
void TestHost::AddProblem(const std::string& problem)
{
    std::lock_guard<std::mutex> guard(lock);
    problems.push_back(problem);
}

// Returns a copy, so the caller can read it while packets keep arriving.
std::vector<Packet> TestHost::Packets() const
{
    std::lock_guard<std::mutex> guard(lock);
    return packets;
}

std::vector<std::string> TestHost::LogLines() const
{
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> guard(lock);
    for (const Packet& p : packets)
        if (p.IsLogMessage())
            lines.push_back(p.Text());
    return lines;
}

// Counts whole lines equal to the text, not lines containing it. LogLines does the locking.
size_t TestHost::CountLogLines(const std::string& text) const
{
    std::vector<std::string> lines = LogLines();
    return size_t(std::count(lines.begin(), lines.end(), text));
}

// Problems and buffer accounts are kept.
void TestHost::ClearPackets()
{
    std::lock_guard<std::mutex> guard(lock);
    packets.clear();
}

// The predicate is tested before the first wait, so packets already kept can satisfy it. It runs
// with the mutex held and must use its argument; calling Packets() from it would lock the mutex
// twice. False means the time ran out.
bool TestHost::WaitFor(const std::function<bool(const std::vector<Packet>&)>& predicate, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return predicate(packets); });
}

// A line received earlier also counts; call ClearPackets first to wait for a new one.
bool TestHost::WaitForLog(const std::string& text, int timeoutMs) const
{
    return WaitFor(
        [&](const std::vector<Packet>& all) {
            for (const Packet& p : all)
                if (p.IsLogMessage() && p.Text() == text)
                    return true;
            return false;
        },
        timeoutMs);
}

std::vector<std::string> TestHost::Problems() const
{
    std::lock_guard<std::mutex> guard(lock);
    return problems;
}

// Meant for after Unload: a buffer the plug-in is still using would be reported as never released.
bool TestHost::PrintProblems() const
{
    bool clean = true;
    for (const std::string& problem : Problems()) {
        std::printf("PROBLEM  %s\n", problem.c_str());
        clean = false;
    }
    if (UnreleasedBuffers() != 0) {
        std::printf("PROBLEM  %zu host buffers never released\n", UnreleasedBuffers());
        clean = false;
    }
    return clean;
}

size_t TestHost::UnreleasedBuffers() const
{
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const auto& entry : buffers)
        if (entry.second.taken && entry.second.releases == 0)
            ++n;
    return n;
}

// Counts buffers taken since this host was made, released ones included.
size_t TestHost::TakenBuffers() const
{
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const auto& entry : buffers)
        if (entry.second.taken)
            ++n;
    return n;
}

} // namespace testhost
