/*
 * Starts a program with pipes on its standard input and output, and waits in the constructor until
 * it reports its port. Stopping closes the input, collects the remaining output and reaps the
 * child, by force if needed. Both phases read through one line buffer, so text that arrives
 * together with the port line is not lost.
 */
#pragma once

// A test peer run as a child process: it prints "PORT <n>" when it listens and stops when its
// standard input closes. Everything else it prints is kept for the test to read afterwards.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

class PeerProcess {
public:
    // Blocks for up to 20 seconds. The port stays 0 if the pipes fail, the output ends or no port
    // line comes, so a test should check port() first. argv[0] must be a path, as execv does not
    // search PATH.
    explicit PeerProcess(std::vector<std::string> const& argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        fPid = fork();
        if (fPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            // The child must drop its copy of the write end, or it would never see its own input
            // close.
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // _exit ends a child whose execv failed without running the test's exit handlers or
            // flushing its copied buffers.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        fStdin = in[1];
        fStdout = out[0];
        std::string line;
        while (readLine(line, 20000)) {
            if (line.rfind("PORT ", 0) == 0) {
                // Skips the five characters of "PORT ", so "PORT 8554" gives 8554.
                fPort = atoi(line.c_str() + 5);
                break;
            }
        }
    }

    ~PeerProcess() { stop(); }

    int port() const { return fPort; }

    // Closes the peer's input, waits for it to end and returns everything else it printed.
    std::vector<std::string> stop() {
        if (fStdin >= 0) {
            close(fStdin);
            fStdin = -1;
        }
        std::string line;
        while (fStdout >= 0 && readLine(line, 10000)) fLines.push_back(line);
        if (fStdout >= 0) {
            close(fStdout);
            fStdout = -1;
        }
        if (fPid > 0) {
            int status;
            // Allows about two seconds, 100 waits of 20 ms. Once the child is reaped here, the
            // next waitpid returns -1 and not 0, so no signal goes to an old pid.
            for (int i = 0; i < 100 && waitpid(fPid, &status, WNOHANG) == 0; ++i) usleep(20000);
            if (waitpid(fPid, &status, WNOHANG) == 0) {
                kill(fPid, SIGKILL);
                waitpid(fPid, &status, 0);
            }
            fPid = -1;
        }
        return fLines;
    }

private:
    // Returns one line without its newline, or false on timeout, end of output or error. The
    // deadline covers the whole line, so output trickling in does not extend it.
    bool readLine(std::string& line, int timeoutMs) {
        line.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            std::size_t nl = fBuffer.find('\n');
            if (nl != std::string::npos) {
                line = fBuffer.substr(0, nl);
                fBuffer.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return false;
            pollfd p{fStdout, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t n = read(fStdout, buf, sizeof buf);
            if (n <= 0) return false;
            fBuffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t fPid = -1;
    int fStdin = -1;
    int fStdout = -1;
    int fPort = 0;
    std::string fBuffer;
    std::vector<std::string> fLines;
};
