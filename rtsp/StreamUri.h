#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ContentStreamUri.h"

// The option text of a stream URI: what follows its "#" ("#key=value&#key=value").
typedef std::string StreamUriFragment;

namespace transport {

// A stream URI as the RTSP input uses it: the scheme as a value (independent of the scheme text),
// whether the transport was named explicitly, a tunnel port and how its RTSP URL is written.
class YxContentStreamUri : public ContentStreamUri {
public:
    YxContentStreamUri();
    YxContentStreamUri(YxContentStreamUri const&) = default;
    YxContentStreamUri& operator=(YxContentStreamUri const&) = default;
    ~YxContentStreamUri() override;

    std::string BuildUriString() const override;
    bool IsTransportExplicit() const override;
    bool IsSecure() const override;
    bool IsHttpTunnel() const override;
    bool IsStreamTcp() const override;
    void Clear() override;
    std::unique_ptr<ContentStreamUri> Clone() const override;

    // The tunnel port, else 'defaultPort', else 443 for a secure tunnel and 80 otherwise.
    uint16_t GetTunnelPort(uint16_t defaultPort) const;

    EStreamScheme streamScheme = StreamSchemeNone;
    uint8_t transportExplicit = 0;
    uint16_t tunnelPort = 0;
    uint8_t embedPort = 0;
    uint8_t embedCredentials = 0;
};

// A stream URI with its options (the fragment), kept in key order.
class ContentStreamFragmentUri : public YxContentStreamUri {
public:
    ContentStreamFragmentUri() = default;
    ContentStreamFragmentUri(ContentStreamFragmentUri const&) = default;
    ContentStreamFragmentUri& operator=(ContentStreamFragmentUri const&) = default;
    ~ContentStreamFragmentUri() override;

    std::unique_ptr<ContentStreamUri> Clone() const override;

    // Replaces the options with those of 'fragment'; the options "transport" and "tunnelport" also
    // set the scheme value (and the explicit flag) and the tunnel port. Returns 0.
    int ParseFragment(StreamUriFragment const& fragment);
    void SetParameter(std::string const& key, std::string const& value);
    // The option's value; false when absent.
    bool GetParameter(std::string const& key, std::string& value) const;
    bool GetParameterAt(uint32_t index, std::string& key, std::string& value) const;
    std::map<std::string, std::string> const& Parameters() const { return fOptions; }

    // The URI's text for logs and stream URLs, with its options but never its credentials.
    std::string ToString() const;
    // "scheme://...#fragment": the address part and then the fragment.
    int ParseStreamAddress(std::string const& address);

private:
    std::map<std::string, std::string> fOptions;
};

// True when the option's value is "1" or "true" in any letter case.
bool FragmentOptionIsTrue(std::string const& value);
// The first whitespace-delimited word of an option's value.
std::string FragmentOptionWord(std::string const& value);

} // namespace transport
