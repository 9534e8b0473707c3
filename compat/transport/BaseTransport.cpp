/*
 * Holds the state shared by transports and forwards errors and status changes to the callbacks
 * given at construction. Either callback may be empty, in which case the report is dropped.
 */
#include "BaseTransport.h"

namespace transport {

BaseTransport::BaseTransport(UsageEnvironment& env, ContentStreamUri const& uri, Authenticator const& authenticator,
                             std::shared_ptr<Options> options, ErrorFunction errorFunction,
                             StatusFunction statusFunction)
    : fEnv(env),
      fUri(uri.Clone()),
      fAuthenticator(authenticator),
      fOptions(options ? std::move(options) : std::make_shared<Options>()),
      fErrorFunction(std::move(errorFunction)),
      fStatusFunction(std::move(statusFunction))
{
}

BaseTransport::~BaseTransport() = default;

void BaseTransport::DetachClient(TransportRTSPClient* client)
{
    // A late call from a client that has already been replaced must not detach its successor.
    if (fClient == client)
        fClient = nullptr;
}

void BaseTransport::ResetTransport()
{
    // URI, credentials, options and callbacks stay, since only the state of one connection is
    // dropped.
    fClient = nullptr;
    fLocalText.clear();
    fRemoteText.clear();
}

void BaseTransport::ReportError(int code, std::string const& text)
{
    if (fErrorFunction)
        fErrorFunction(code, text);
}

void BaseTransport::ReportStatus(EConnectionStatus status, EConnectionErrorCode error)
{
    if (fStatusFunction)
        fStatusFunction(status, error);
}

bool BaseTransport::PostsReceiverReports() const
{
    // Reports are on unless the option is exactly "false"; the backchannel below is off unless its
    // option is exactly "supported".
    return fOptions->Get("post_receiver_reports") != "false";
}

bool BaseTransport::SupportsBackchannel() const
{
    return fOptions->Get("backchannel_audio") == "supported";
}

} // namespace transport
