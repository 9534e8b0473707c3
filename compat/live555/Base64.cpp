/*
 * Converts between bytes and Base64 text, returning the results in new[] arrays. Decoding gathers
 * 6-bit values in a shift register and writes a byte whenever eight bits are there; encoding turns
 * each three bytes into four characters and fills a short last group with '='. Both directions
 * treat a null input as empty.
 */
#include "Base64.hh"

#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for everything else.
int DecodeChar(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

unsigned char* base64Decode(char const* in, unsigned& resultSize, bool trimTrailingZeros)
{
    return base64Decode(in, in ? static_cast<unsigned>(std::strlen(in)) : 0u, resultSize, trimTrailingZeros);
}

unsigned char* base64Decode(char const* in, unsigned inSize, unsigned& resultSize, bool)
{
    // Leaves room for a partial last group and is never a zero-length array: 7 characters get 6
    // bytes of room for at most 5 decoded ones.
    unsigned char* out = new unsigned char[inSize / 4 * 3 + 3];
    unsigned size = 0;
    unsigned bits = 0;
    int pending = 0;
    for (unsigned i = 0; in && i < inSize; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '=' || c == '\0')
            break;
        const int value = DecodeChar(c);
        if (value < 0)
            continue;
        bits = (bits << 6) | static_cast<unsigned>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out[size++] = static_cast<unsigned char>(bits >> pending);
        }
    }
    resultSize = size;
    return out;
}

char* base64Encode(char const* orig, unsigned origLength)
{
    if (!orig)
        origLength = 0;
    const unsigned groups = origLength / 3 + (origLength % 3 ? 1 : 0);
    char* out = new char[groups * 4 + 1];
    const unsigned char* in = reinterpret_cast<const unsigned char*>(orig);
    unsigned o = 0;
    for (unsigned i = 0; i < origLength; i += 3) {
        const unsigned remaining = origLength - i;
        const unsigned b0 = in[i];
        const unsigned b1 = remaining > 1 ? in[i + 1] : 0;
        const unsigned b2 = remaining > 2 ? in[i + 2] : 0;
        out[o++] = kAlphabet[b0 >> 2];
        out[o++] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        // A single byte 0x41 becomes "QQ==".
        out[o++] = remaining > 1 ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
        out[o++] = remaining > 2 ? kAlphabet[b2 & 0x3F] : '=';
    }
    out[o] = '\0';
    return out;
}
