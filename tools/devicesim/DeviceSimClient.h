#pragma once
// Test-side handle on tools/devicesim/devicesim.py: starts it, reads its ports, scripts it through its
// control port and reads its request log. Header-only; needs libcurl and POSIX. For tests only.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"

#ifndef TORVANE_SOURCE_DIR
#error "DeviceSimClient.h needs TORVANE_SOURCE_DIR"
#endif

namespace devicesim {

// One line of the simulator's request log.
struct LoggedRequest {
    int seq = 0;
    std::string method;
    std::string path;
    std::string scheme; // "http" or "https"
    int connection = 0; // the simulator's id of the TCP connection (equal ids: reused connection)
    std::string auth;   // "none", "basic", "digest"
    bool authOk = false;
    int status = 0; // what the simulator answered (0: dropped)
    std::string body;
};

inline std::string ScriptPath()
{
    return std::string(TORVANE_SOURCE_DIR) + "/tools/devicesim/devicesim.py";
}

// Runs a command line and returns its exit status (tests only: the arguments are the test's own).
inline int RunScript(const std::vector<std::string>& args)
{
    return testsupport::RunProgram(args);
}

// Writes ca.pem, server.pem/.key (127.0.0.1, localhost), wronghost.pem/.key, selfsigned.pem/.key.
inline bool MakeCertificates(const std::string& folder)
{
    return RunScript({"/usr/bin/python3", ScriptPath(), "--make-certs", folder}) == 0;
}

using testsupport::MakeTempFolder;

class Simulator {
public:
    // With cert and key the simulator also listens with TLS.
    explicit Simulator(const std::string& cert = std::string(), const std::string& key = std::string())
    {
        std::vector<std::string> args = {"/usr/bin/python3", ScriptPath()};
        if (!cert.empty()) {
            args.push_back("--cert");
            args.push_back(cert);
            args.push_back("--key");
            args.push_back(key);
        }
        if (!m_child.Start(args))
            throw std::runtime_error("device simulator could not be started");
        std::string line;
        m_child.ReadLine(line, 60000);
        m_child.CloseOutput();
        m_http = Field(line, "\"http\": ");
        m_https = Field(line, "\"https\": ");
        m_control = Field(line, "\"control\": ");
        if (m_http <= 0 || m_control <= 0)
            throw std::runtime_error("device simulator did not start: " + line);
    }

    // The simulator ends when its input closes.
    ~Simulator() { m_child.Stop(2000); }

    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int HttpPort() const { return m_http; }
    int HttpsPort() const { return m_https; }

    std::string HttpUrl(const std::string& path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(m_http) + path;
    }
    std::string HttpsUrl(const std::string& path = "/", const std::string& host = "127.0.0.1") const
    {
        return "https://" + host + ":" + std::to_string(m_https) + path;
    }

    // JSON texts as the simulator's control port documents them.
    void Config(const std::string& json) { Control("/config", json); }
    void Rules(const std::string& json) { Control("/rules", json); }
    void AddRule(const std::string& json) { Control("/rules/add", json); }
    void Reset() { Control("/reset", ""); }
    // Any control path (the stream and sink paths of devicesim_streams.py, for instance).
    std::string ControlGet(const std::string& path) { return Fetch("GET", path, ""); }
    void ControlPost(const std::string& path, const std::string& json) { Control(path, json); }

    std::vector<LoggedRequest> Log()
    {
        std::vector<LoggedRequest> out;
        std::string text = Fetch("GET", "/log", "");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::vector<std::string> f;
            size_t p = pos;
            while (true) {
                size_t tab = text.find('\t', p);
                if (tab == std::string::npos || tab > end) {
                    f.push_back(text.substr(p, end - p));
                    break;
                }
                f.push_back(text.substr(p, tab - p));
                p = tab + 1;
            }
            if (f.size() >= 9) {
                LoggedRequest r;
                r.seq = atoi(f[0].c_str());
                r.method = f[1];
                r.path = f[2];
                r.scheme = f[3];
                r.connection = atoi(f[4].c_str());
                r.auth = f[5];
                r.authOk = f[6] == "1";
                r.status = atoi(f[7].c_str());
                for (size_t i = 0; i + 1 < f[8].size(); i += 2)
                    r.body += char(strtol(f[8].substr(i, 2).c_str(), nullptr, 16));
                out.push_back(r);
            }
            pos = end + 1;
        }
        return out;
    }

private:
    static int Field(const std::string& line, const char* name)
    {
        size_t p = line.find(name);
        return p == std::string::npos ? -1 : atoi(line.c_str() + p + strlen(name));
    }

    static size_t Collect(char* data, size_t size, size_t count, void* out)
    {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    void Control(const std::string& path, const std::string& json) { Fetch("POST", path, json); }

    std::string Fetch(const char* method, const std::string& path, const std::string& body)
    {
        CURL* easy = curl_easy_init();
        std::string url = "http://127.0.0.1:" + std::to_string(m_control) + path;
        std::string reply;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
        if (std::string(method) == "POST") {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(body.size()));
        }
        CURLcode rc = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(easy);
        if (rc != CURLE_OK || status != 200)
            throw std::runtime_error("device simulator control " + path + " failed: " + reply);
        return reply;
    }

    testsupport::ChildProcess m_child;
    int m_http = 0;
    int m_https = 0;
    int m_control = 0;
};

} // namespace devicesim
