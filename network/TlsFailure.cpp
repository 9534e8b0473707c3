/*
 * Turns a libcurl result code into advice for the operator and one log line. A table maps codes to
 * remedy texts, the line builder looks the code up there and adds the device name and libcurl's
 * description, and the log class compares the finished line with the last one it wrote. That last
 * line is the only state kept between calls.
 */
#include "network/TlsFailure.h"

#include "core/ipPlugin.h"

#include <curl/curl.h>

namespace ipcam {

namespace {

// The remedy texts end without a period because TlsFailureLine appends it.
const char kTrustRemedy[] =
    "To trust the camera, add its CA certificate, or its own self-signed certificate, to the PEM bundle "
    "named by TORVANE_CA_FILE (or Torvane-ca.pem beside Torvane.xml) and reopen the plug-in; a certificate "
    "must also name the address the device is configured with";
const char kBundleRemedy[] =
    "Check that the PEM bundle named by TORVANE_CA_FILE (or Torvane-ca.pem beside Torvane.xml) exists and is "
    "readable, or install the system CA store (ca-certificates)";
const char kHandshakeRemedy[] =
    "Check that the device's HTTPS port speaks TLS 1.2 or later, or choose plain HTTP for the device";

struct TlsFailureRow {
    uint16_t code;
    const char* remedy;
};

// Searched from the top by TlsFailureRemedy; a code without a row yields null, and TlsFailureLine
// then gives its general advice.
const TlsFailureRow kTlsFailures[] = {
    {CURLE_PEER_FAILED_VERIFICATION, kTrustRemedy}, // 60: not trusted, or not for this host name
    {51, kTrustRemedy},                             // the older libcurl code for a wrong host name
    {CURLE_SSL_ISSUER_ERROR, kTrustRemedy},         // 83
    {CURLE_SSL_INVALIDCERTSTATUS, kTrustRemedy},    // 91
    {CURLE_SSL_CERTPROBLEM, kBundleRemedy},         // 58
    {CURLE_SSL_CACERT_BADFILE, kBundleRemedy},      // 77: the bundle or the system store cannot be read
    {CURLE_SSL_CRL_BADFILE, kBundleRemedy},         // 82
    {CURLE_SSL_CONNECT_ERROR, kHandshakeRemedy},    // 35
};

} // namespace

const char* TlsFailureRemedy(uint16_t code)
{
    for (const TlsFailureRow& row : kTlsFailures)
        if (row.code == code)
            return row.remedy;
    return nullptr;
}

bool IsTlsHandshakeFailure(uint16_t code)
{
    return code == CURLE_SSL_CONNECT_ERROR;
}

std::string TlsFailureLine(const std::string& device, uint16_t code, const char* curlText, bool fallingBack)
{
    const char* remedy = TlsFailureRemedy(code);
    // A null or empty text is replaced by libcurl's generic one: code 35 without text reads
    // "libcurl error 35 (SSL connect error)".
    const char* text = curlText != nullptr && *curlText != 0 ? curlText : curl_easy_strerror(CURLcode(code));
    std::string line = device + " - HTTPS refused: libcurl error " + std::to_string(code) + " (" + text + "). ";
    if (fallingBack)
        line += "HTTP mode 2 now asks the device over plain HTTP, offering only Digest authentication so no "
                "password is sent in clear; set the device to HTTPS only to refuse plain HTTP. ";
    line += remedy != nullptr ? remedy : "Check the device's HTTPS settings";
    line += ".";
    return line;
}

void CTlsFailureLog::Report(const std::string& device, uint16_t code, const char* curlText, bool fallingBack)
{
    std::string line = TlsFailureLine(device, code, curlText, fallingBack);
    // The whole line is compared, so a different device, code, text or fallback flag counts as a
    // change; failures A, B, A give three entries.
    if (line == m_last)
        return;
    // Passed as an argument rather than as the format, since a percent sign in the name or text
    // would be taken for a conversion.
    ipPlugin::Log(LogError, "%s", line.c_str());
    m_last.swap(line);
}

} // namespace ipcam
