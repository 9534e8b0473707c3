#pragma once

#include <cstddef>

// A copy of a NUL-terminated text made with new[] (null for null); free it with delete[].
char* strDup(char const* str);
// An uninitialised new[] buffer as large as `str` with its NUL (null for null), for parsing into.
char* strDupSize(char const* str);
char* strDupSize(char const* str, size_t& resultBufSize);
