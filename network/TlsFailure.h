#pragma once
// libcurl results that mean HTTPS refused a device, and what the operator can do about each, so that
// a refusal is explained once in the log instead of only as a number.

#include <cstdint>
#include <string>

namespace ipcam {

// What to do about a libcurl result that is a TLS failure (the certificate, the trust store or the
// handshake); null when the result is none.
const char* TlsFailureRemedy(uint16_t code);

// The handshake itself failed (no certificate was judged): the one TLS failure after which HTTP
// mode 2 moves to plain HTTP.
bool IsTlsHandshakeFailure(uint16_t code);

// "<device> - HTTPS refused ..." with libcurl's code and text (its generic text when curlText is
// empty) and the remedy; for a fallback, what plain HTTP then offers. Never holds credentials: the
// parts are the device's name and libcurl's description of the failure.
std::string TlsFailureLine(const std::string& device, uint16_t code, const char* curlText, bool fallingBack);

// Logs a device's TLS failures at level 75 once per change: a repeat is logged again only after a
// success (Clear) or when the failure differs.
class CTlsFailureLog {
public:
    void Report(const std::string& device, uint16_t code, const char* curlText, bool fallingBack);
    void Clear() { m_last.clear(); }

private:
    std::string m_last; // the line last logged; empty after a success
};

} // namespace ipcam
