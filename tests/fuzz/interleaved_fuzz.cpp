// The framer of an RTSP connection that carries interleaved media: the byte stream arrives in
// pieces of any size (the first byte of each record of the input says how many bytes follow), and
// what is left unconsumed is kept in front of the next piece, as the TCP transport does.

#include "FuzzInput.h"
#include "RtpDeInterleave.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::FuzzInput in(data, size);
    std::vector<uint8_t> held;
    size_t messages = 0, packets = 0;
    auto text = [&](uint8_t* p, unsigned n) {
        if (n == 0 || p == nullptr)
            __builtin_trap();
        messages += p[0] + p[n - 1];
    };
    auto rtp = [&](uint8_t, uint8_t* p, unsigned n) {
        if (n != 0)
            packets += p[0] + p[n - 1];
    };
    while (!in.Empty()) {
        size_t got = 0;
        const uint8_t* piece = in.Take(1 + in.Byte() * 4u, got);
        held.insert(held.end(), piece, piece + got);
        uint8_t* begin = held.data();
        uint8_t* end = begin + held.size();
        uint8_t* rest = transport::RtpDeInterleave(begin, end, text, rtp, rtp);
        if (rest < begin || rest > end)
            __builtin_trap();
        held.erase(held.begin(), held.begin() + (rest - begin));
        // A TCP transport bounds what it keeps of an unfinished message.
        if (held.size() > 256 * 1024)
            held.clear();
    }
    return static_cast<int>((messages + packets) & 0);
}
