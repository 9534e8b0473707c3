#pragma once
// Running the tests' own command lines (ffmpeg, ffprobe, openssl, scripts). Arguments are the
// tests' own, never outside input.

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace testsupport {

// Runs a shell command and returns what it wrote to stdout and stderr; `status` gets its exit code
// (-1 when it did not exit normally).
inline std::string RunCommand(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr)
            *status = -1;
        return "popen failed";
    }
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    const int rc = ::pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// Runs a program without a shell, its output discarded; returns its exit status (-1: no normal exit).
inline int RunProgram(const std::vector<std::string>& argv)
{
    ChildProcess child;
    ChildOptions options;
    options.pipeInput = false;
    options.captureOutput = false;
    options.quietOutput = true;
    options.quietErrors = true;
    if (!child.Start(argv, options))
        return -1;
    return child.Wait();
}

} // namespace testsupport
