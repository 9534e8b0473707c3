#pragma once
// Counts heap allocations made through malloc and realloc while counting is on, for the benchmarks'
// allocations-per-frame figures. It replaces the program's malloc: include it in one file of a
// benchmark program only.

#include <cstddef>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
bool g_counting = false;
size_t g_allocations = 0;
} // namespace
extern "C" void* malloc(size_t size)
{
    if (g_counting)
        ++g_allocations;
    return __libc_malloc(size);
}
extern "C" void* realloc(void* block, size_t size)
{
    if (g_counting)
        ++g_allocations;
    return __libc_realloc(block, size);
}
