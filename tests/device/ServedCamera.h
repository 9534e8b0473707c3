#pragma once
// tools/mainjob.py --serve as a test peer: the simulated ISAPI camera with its RTSP server, on
// loopback, until the test ends. Lines sent to it stop and start the RTSP server or feed motion.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace servedcamera {

inline std::string Tool(const std::string& name) { return std::string(TORVANE_SOURCE_DIR) + "/tools/" + name; }

inline int JsonNumber(const std::string& json, const char* name)
{
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = json.find(key);
    return at == std::string::npos ? -1 : atoi(json.c_str() + at + key.size());
}

class ServedCamera {
public:
    explicit ServedCamera(std::string password) : m_password(std::move(password)) {}

    bool Start()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        const std::string script = Tool("mainjob.py");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--serve", "--password", m_password.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        fcntl(m_stdin, F_SETFD, FD_CLOEXEC);
        m_stdout = fdopen(out[0], "r");
        char line[1024];
        if (m_stdout == nullptr || fgets(line, sizeof line, m_stdout) == nullptr)
            return false;
        http = JsonNumber(line, "http");
        control = JsonNumber(line, "control");
        rtsp = JsonNumber(line, "rtsp");
        return http > 0 && rtsp > 0;
    }

    // "stop-rtsp", "start-rtsp", "freeze-rtsp", "thaw-rtsp", "motion-active", "motion-inactive"; true once
    // the camera did it.
    bool Command(const std::string& command)
    {
        const std::string line = command + "\n";
        if (m_stdin < 0 || write(m_stdin, line.data(), line.size()) != ssize_t(line.size()))
            return false;
        char reply[1024];
        while (fgets(reply, sizeof reply, m_stdout) != nullptr)
            if (std::string(reply) == "done " + line)
                return true;
        return false;
    }

    ~ServedCamera()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 250 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                usleep(20000);
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_stdout != nullptr)
            fclose(m_stdout);
    }

    int http = -1;
    int control = -1;
    int rtsp = -1;

private:
    std::string m_password;
    pid_t m_pid = -1;
    int m_stdin = -1;
    FILE* m_stdout = nullptr;
};

} // namespace servedcamera
