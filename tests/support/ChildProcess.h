#pragma once
// A test peer run as a child process: its standard input is a pipe whose closing tells it to stop,
// its standard output a pipe the test reads line by line. Every launcher of a peer (device simulator,
// RTSP servers, scripted peers, shell pipelines) is built on this one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
    bool pipeInput = true;        // stdin is a pipe (closing it asks the peer to stop)
    bool captureOutput = true;    // stdout is a pipe read by ReadLine
    bool quietOutput = false;     // stdout to /dev/null when it is not captured
    bool quietErrors = false;     // stderr to /dev/null
    bool ownProcessGroup = false; // the peer leads its own group, so Kill reaches its children too
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path; false when the pipes or the fork failed.
    bool Start(const std::vector<std::string>& argv, const ChildOptions& options = ChildOptions())
    {
        Stop();
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (options.pipeInput && pipe(in) != 0)
            return false;
        if (options.captureOutput && pipe(out) != 0) {
            CloseBoth(in);
            return false;
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            if (options.ownProcessGroup)
                setpgid(0, 0);
            if (in[0] >= 0)
                dup2(in[0], 0);
            if (out[1] >= 0)
                dup2(out[1], 1);
            if (options.quietErrors || (options.quietOutput && out[1] < 0)) {
                const int devnull = open("/dev/null", O_WRONLY);
                if (devnull >= 0 && options.quietErrors)
                    dup2(devnull, 2);
                if (devnull >= 0 && options.quietOutput && out[1] < 0)
                    dup2(devnull, 1);
            }
            CloseBoth(in);
            CloseBoth(out);
            execv(args[0], args.data());
            _exit(127);
        }
        m_group = options.ownProcessGroup;
        if (in[0] >= 0)
            close(in[0]);
        if (out[1] >= 0)
            close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (m_stdin >= 0)
            fcntl(m_stdin, F_SETFD, FD_CLOEXEC);
        if (m_stdout >= 0)
            fcntl(m_stdout, F_SETFD, FD_CLOEXEC);
        if (m_pid < 0) {
            CloseInput();
            CloseOutput();
            return false;
        }
        return true;
    }

    pid_t Pid() const { return m_pid; }
    int OutputFd() const { return m_stdout; }
    bool Running() const { return m_pid > 0; }

    // The next line the peer printed, without its newline; false at the end or after the time-out.
    bool ReadLine(std::string& line, int timeoutMs)
    {
        line.clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            if (m_stdout < 0)
                return false;
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0)
                return false;
            pollfd p{m_stdout, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = read(m_stdout, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one starts with `prefix`; returns the rest of that line, or "" on time-out.
    std::string WaitForLine(const std::string& prefix, int timeoutMs, std::vector<std::string>* seen = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        for (;;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0 || !ReadLine(line, left))
                return std::string();
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line.substr(prefix.size());
            if (seen != nullptr)
                seen->push_back(line);
        }
    }

    // Sends text to the peer's input; false when it is closed or the write fell short.
    bool Write(const std::string& text)
    {
        return m_stdin >= 0 && write(m_stdin, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void CloseInput()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        m_stdin = -1;
    }

    void CloseOutput()
    {
        if (m_stdout >= 0)
            close(m_stdout);
        m_stdout = -1;
    }

    void Signal(int sig)
    {
        if (m_pid > 0)
            kill(m_group ? -m_pid : m_pid, sig);
    }

    // Waits for the peer to end; its exit status, or -1 when it did not exit normally.
    int Wait()
    {
        if (m_pid <= 0)
            return -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The caller reaped the peer itself.
    void Forget() { m_pid = -1; }

    // True when the peer ended within the grace time; otherwise it is killed. Either way it is reaped.
    bool WaitOrKill(int graceMs)
    {
        if (m_pid <= 0)
            return true;
        int status = 0;
        for (int waited = 0; waited <= graceMs; waited += 10) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            usleep(10000);
        }
        Signal(SIGCONT);
        Signal(SIGKILL);
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return false;
    }

    // Asks the peer to stop by closing its input, keeps what it still prints, and reaps it.
    std::vector<std::string> Stop(int graceMs = 2000)
    {
        std::vector<std::string> rest;
        if (m_pid <= 0 && m_stdout < 0)
            return rest;
        Signal(SIGCONT);
        CloseInput();
        std::string line;
        while (m_stdout >= 0 && ReadLine(line, graceMs))
            rest.push_back(line);
        CloseOutput();
        WaitOrKill(graceMs);
        return rest;
    }

private:
    static void CloseBoth(int fds[2])
    {
        for (int k = 0; k < 2; ++k)
            if (fds[k] >= 0)
                close(fds[k]);
    }

    pid_t m_pid = -1;
    bool m_group = false;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffer;
};

} // namespace testsupport
