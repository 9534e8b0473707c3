#pragma once

#include <memory>
#include <string>

#include "DigestAuthentication.hh"
#include "ITransport.h"
#include "Options.h"
#include "UsageEnvironment.hh"

namespace transport {

// What every transport keeps: the environment, its own copy of the stream URI and credentials,
// the shared options, the two report functions and the client it delivers replies to.
class BaseTransport : public ITransport, public std::enable_shared_from_this<BaseTransport> {
public:
    BaseTransport(UsageEnvironment& env, ContentStreamUri const& uri, Authenticator const& authenticator,
                  std::shared_ptr<Options> options, ErrorFunction errorFunction, StatusFunction statusFunction);
    ~BaseTransport() override;

    ContentStreamUri const& GetUri() const override { return *fUri; }
    void DetachClient(TransportRTSPClient* client) final;
    void ResetTransport() override;
    void ReportError(int code, std::string const& text) override;
    std::string GetLocalAddress() const override { return fLocalText; }
    std::string GetRemoteAddress() const override { return fRemoteText; }
    bool PostsReceiverReports() const override;
    bool SupportsBackchannel() const override;
    bool IsSecure() const override { return fUri->IsSecure(); }

    UsageEnvironment& envir() const { return fEnv; }
    Options const& GetOptions() const { return *fOptions; }
    Authenticator const& GetAuthenticator() const { return fAuthenticator; }

protected:
    void ReportStatus(EConnectionStatus status, EConnectionErrorCode error);

    UsageEnvironment& fEnv;
    std::unique_ptr<ContentStreamUri> fUri;
    Authenticator fAuthenticator;
    std::shared_ptr<Options> fOptions;
    ErrorFunction fErrorFunction;
    StatusFunction fStatusFunction;
    TransportRTSPClient* fClient = nullptr; // not owned; cleared by DetachClient
    std::string fLocalText;
    std::string fRemoteText;
};

} // namespace transport
