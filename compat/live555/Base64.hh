#pragma once

#include <cstddef>

// Base64 (RFC 4648) in the form live555 offers it. Results are arrays made with new[]; the caller
// frees them with delete[].

// Decodes a NUL-terminated text. Characters outside the alphabet (blanks, line breaks) are skipped
// and decoding ends at the first '='; resultSize receives the number of bytes decoded. The padding
// never adds bytes, so `trimTrailingZeros` is kept only for callers written against live555.
unsigned char* base64Decode(char const* in, unsigned& resultSize, bool trimTrailingZeros = true);
// The same over the first `inSize` characters of `in` (which need not be NUL-terminated).
unsigned char* base64Decode(char const* in, unsigned inSize, unsigned& resultSize, bool trimTrailingZeros = true);

// Encodes `origLength` bytes into a NUL-terminated text with '=' padding.
char* base64Encode(char const* orig, unsigned origLength);
