// Compiled into every program of a sanitized build: the options its sanitizers start with, so a
// test run by hand behaves as under ctest. ASAN_OPTIONS and friends in the environment still win.
//
// Stop at the first report and make it a failing exit; find leaks at exit. A test program that
// needs more (one that exhausts memory on purpose needs allocator_may_return_null=1) defines
// TorvaneSanitizerOptions() returning its options, which are appended.

extern "C" {

__attribute__((weak)) const char* TorvaneSanitizerOptions();

namespace {

// The sanitizers ask before their own memory is set up: no instrumented access, no allocation, no
// formatting.
#define TORVANE_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

TORVANE_UNINSTRUMENTED const char* Joined(char* out, unsigned capacity, const char* base)
{
    const char* extra = TorvaneSanitizerOptions ? TorvaneSanitizerOptions() : nullptr;
    unsigned n = 0;
    for (const char* p = base; *p && n + 1 < capacity; ++p)
        out[n++] = *p;
    if (extra && *extra && n + 2 < capacity) {
        out[n++] = ':';
        for (const char* p = extra; *p && n + 1 < capacity; ++p)
            out[n++] = *p;
    }
    out[n] = '\0';
    return out;
}

} // namespace

TORVANE_UNINSTRUMENTED __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    static char options[512];
    return Joined(options, sizeof options,
                  "halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_init_order=1:"
                  "check_initialization_order=1:detect_stack_use_after_return=1");
}

TORVANE_UNINSTRUMENTED __attribute__((visibility("default"), used)) const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
}
