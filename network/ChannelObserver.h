#pragma once
// Observers turn what a channel reports (failures, successes, stream events) into what the host sees:
// status documents and log lines.

#include "core/StatusDocuments.h"
#include "network/TlsFailure.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ipcam {

class IChannelObserver {
public:
    // scheme 1 HTTP, 2 HTTPS; code an HTTP status, a libcurl code or a LocalHttpError.
    virtual void OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code, const char* body,
                         uint32_t size) = 0;
    virtual void OnHeaders(std::vector<std::string>& lines, const std::string& path) = 0;
    virtual void OnConnected(uint32_t scheme, const std::string& path) = 0;
    virtual void OnClosed() = 0;
    virtual void OnMessage(const char* text) = 0;
    // The prefix of log lines (the device's name); resets the remembered state.
    virtual void SetName(const std::string& name) = 0;
    virtual ~IChannelObserver() = default;
    // HTTPS refused the device (a TLS failure, see TlsFailureRemedy) with libcurl's text;
    // fallingBack: HTTP mode 2 now asks it over plain HTTP.
    virtual void OnTlsFailure(uint16_t code, const char* curlText, bool fallingBack)
    {
        (void)code;
        (void)curlText;
        (void)fallingBack;
    }
};

// A device's request traffic as its status documents. Every change between failing and working is
// announced: the first success after a failure, and the first failure after a success.
class CConnectionStatusObserver : public IChannelObserver {
public:
    explicit CConnectionStatusObserver(int32_t deviceNumber);

    void OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code, const char* body,
                 uint32_t size) override;
    void OnHeaders(std::vector<std::string>&, const std::string&) override { }
    void OnConnected(uint32_t scheme, const std::string& path) override;
    void OnClosed() override { }
    void OnMessage(const char*) override { }
    void SetName(const std::string& name) override;
    // Explained once per device and change at level 75: again only after a success, or when the
    // failure differs.
    void OnTlsFailure(uint16_t code, const char* curlText, bool fallingBack) override;

    int32_t LastStatus() const { return m_lastStatus; }
    bool IsConnected() const { return m_connected; }

protected:
    StatusTarget m_target;
    std::string m_name;
    int32_t m_lastStatus = -1;
    bool m_connected = false;
    CTlsFailureLog m_tlsFailures;
};

// A device's alert stream as its connected state.
class CConnectedStateObserver : public IChannelObserver {
public:
    explicit CConnectedStateObserver(int32_t deviceNumber);

    void OnError(uint32_t scheme, const std::string& path, bool retrying, uint16_t code, const char* body,
                 uint32_t size) override;
    void OnHeaders(std::vector<std::string>&, const std::string&) override { }
    void OnConnected(uint32_t scheme, const std::string& path) override;
    void OnClosed() override;
    void OnMessage(const char* text) override;
    void SetName(const std::string& name) override;
    // As the request observer: once per device and change at level 75.
    void OnTlsFailure(uint16_t code, const char* curlText, bool fallingBack) override;

    int32_t State() const { return m_state; }

protected:
    StatusTarget m_target;
    std::string m_name;
    int32_t m_state = -1; // -1 unknown, 0 disconnected, 1 connected
    CTlsFailureLog m_tlsFailures;
};

// "ConnectionStatus" or "ConnectedState"; any other type throws std::invalid_argument.
IChannelObserver* CreateChannelObserver(const char* type, int32_t deviceNumber);

// What a channel's error code means, for log lines: libcurl's own text for its codes, the channel's
// local errors by name, "HTTP status" for a device's answer.
const char* NetworkErrorText(uint16_t code);

} // namespace ipcam
