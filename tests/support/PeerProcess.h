#pragma once

// A test peer run as a child process: it prints "PORT <n>" when it listens and stops when its
// standard input closes. Everything else it prints is kept for the test to read afterwards.

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> const& argv)
    {
        testsupport::ChildOptions options;
        options.quietErrors = true;
        if (!fChild.Start(argv, options))
            return;
        std::string port = fChild.WaitForLine("PORT ", 20000);
        if (!port.empty())
            fPort = atoi(port.c_str());
    }

    int port() const { return fPort; }

    // Closes the peer's input, waits for it to end and returns everything else it printed.
    std::vector<std::string> stop()
    {
        for (auto& line : fChild.Stop(10000))
            fLines.push_back(line);
        return fLines;
    }

private:
    testsupport::ChildProcess fChild;
    int fPort = 0;
    std::vector<std::string> fLines;
};
