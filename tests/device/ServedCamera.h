#pragma once
// tools/mainjob.py --serve as a test peer: the simulated ISAPI camera with its RTSP server, on
// loopback, until the test ends. Lines sent to it stop and start the RTSP server or feed motion.

#include <cstdlib>
#include <string>
#include <utility>

#include "tests/support/ChildProcess.h"

namespace servedcamera {

inline std::string Tool(const std::string& name)
{
    return std::string(TORVANE_SOURCE_DIR) + "/tools/" + name;
}

inline int JsonNumber(const std::string& json, const char* name)
{
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = json.find(key);
    return at == std::string::npos ? -1 : atoi(json.c_str() + at + key.size());
}

class ServedCamera {
public:
    explicit ServedCamera(std::string password)
        : m_password(std::move(password))
    {
    }

    bool Start()
    {
        if (!m_child.Start({"/usr/bin/python3", Tool("mainjob.py"), "--serve", "--password", m_password}))
            return false;
        std::string line;
        if (!m_child.ReadLine(line, 60000))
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
        if (!m_child.Write(line))
            return false;
        std::string reply;
        while (m_child.ReadLine(reply, 120000))
            if (reply == "done " + command)
                return true;
        return false;
    }

    ~ServedCamera() { m_child.Stop(5000); }

    int http = -1;
    int control = -1;
    int rtsp = -1;

private:
    std::string m_password;
    testsupport::ChildProcess m_child;
};

} // namespace servedcamera
