/*
 * Makes new[] buffers sized to a text and its NUL: strDup() fills its copy, strDupSize() only
 * reserves the room.
 */
#include "strDup.hh"

#include <cstring>

char* strDup(char const* str)
{
    if (!str)
        return nullptr;
    const size_t length = std::strlen(str);
    char* copy = new char[length + 1];
    std::memcpy(copy, str, length + 1);
    return copy;
}

char* strDupSize(char const* str)
{
    size_t ignored;
    return strDupSize(str, ignored);
}

char* strDupSize(char const* str, size_t& resultBufSize)
{
    if (!str) {
        resultBufSize = 0;
        return nullptr;
    }
    resultBufSize = std::strlen(str) + 1;
    char* buffer = new char[resultBufSize];
    // Reads as an empty text until the caller writes to it.
    buffer[0] = '\0';
    return buffer;
}
