#pragma once
// One RTSP session carried through HTTP or HTTPS: a GET leg brings the replies and the interleaved
// packets, a POST leg takes the requests and packets as Base64 text. Both legs are transfers of the
// plug-in's request executor; the transport owns no socket and no thread.

#include <curl/curl.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "BaseTransport.h"
#include "InterleavedChannelMap.h"
#include "TunnelReceiveBuffer.h"
#include "network/CurlHttpChannel.h"
#include "network/RtspOverHttpChannels.h"
#include "rtsp/StreamUri.h"

namespace transport {

class CurlTransport : public BaseTransport {
public:
    CurlTransport(UsageEnvironment& env, ContentStreamFragmentUri const& uri, Authenticator const& authenticator,
                  std::shared_ptr<Options> options, ErrorFunction errorFunction, StatusFunction statusFunction);
    ~CurlTransport() override;

    char const* GetName() const override { return "CurlTransport"; }
    int Connect() override;
    int SendRtspRequest(uint8_t const* data, unsigned size, TransportRTSPClient* client) override;
    bool CanSendRequests() const override;
    bool RegisterChannel(std::shared_ptr<ChannelRecord> record) override;
    void UnregisterChannels() override { fChannels.Clear(); }
    bool SendInterleaved(uint8_t const* data, unsigned size, uint8_t channel) override;
    void ResetTransport() override;
    int GetConnectionStatus() const override { return fStatus; }
    bool IsReliable() const override { return true; }
    bool IsStreamTcp() const override { return true; }
    bool PostsReceiverReports() const override { return fPostReceiverReports; }
    bool IsSecure() const override { return fSecure; }
    bool SupportsBackchannel() const override { return fBackchannelSupported; }

    // The legs' handlers; public so that tests can stand in for libcurl.
    bool OnGetStatus(ipcam::ResponseStatus const& status, ipcam::TunnelHeaderMap const& headers);
    bool OnGetData(char const* data, unsigned size);
    void OnGetError(int code, char const* text, unsigned size);
    void PrepareGetLeg(void* easy);
    void PreparePostLeg(void* easy, std::shared_ptr<ipcam::IPostData> const& body);
    // Runs what libcurl's callbacks held back: reports, reply texts, a stalled upload.
    void RunDeferred();

    std::string const& Cookie() const { return fCookie; }
    std::string const& Url() const { return fUrl; }
    int AuthMode() const { return fGet ? fGet->GetAuthMode() : fAuthMode; }
    TunnelReceiveBuffer& Receiver() { return fReceiver; }
    ipcam::CRtspOverHttpGetChannel* GetLeg() const { return fGet.get(); }
    ipcam::CRtspOverHttpPostChannel* PostLeg() const { return fPost.get(); }

private:
    struct Event {
        enum Kind { Status, Error, Text } kind;
        EConnectionStatus status;
        EConnectionErrorCode error;
        int code;
        std::string text;
    };

    void OnRtspText(uint8_t* data, unsigned size);
    void OnGetEnded(int code, std::string const& text);
    void OnLegEnded(char const* leg, int code, std::string const& text);
    void Defer(Event event);
    void WakeUp();
    static void DeferredWork(void* clientData);
    bool Post(std::string const& text);
    void Fail(int code, std::string const& text, EConnectionErrorCode error);
    bool Http10Post() const;
    // What both legs set: redirects, a connection of their own and, when secure, TLS verified.
    void ApplyLegOptions(void* easy);
    ipcam::SCredentials Credentials() const;

    bool fBackchannelSupported;
    ipcam::CurlSlist fGetHeaders;
    ipcam::CurlSlist fGetAliases;
    std::unique_ptr<ipcam::IHttpChannel> fGetChannel;
    std::unique_ptr<ipcam::CRtspOverHttpGetChannel> fGet;
    std::unique_ptr<ipcam::CRtspOverHttpPostChannel> fPost;
    std::string fCookie;
    std::string fUrl;
    ContentStreamFragmentUri fStreamUri;
    EConnectionStatus fStatus = ConnectionStatusNone;
    bool fSecure;
    bool fPostReceiverReports;
    bool fAwaitingFirstChallenge = false;
    bool fFinalStatusTold = false; // the reply being received was reported as an error
    int fAuthMode = 3;
    TunnelReceiveBuffer fReceiver;
    InterleavedChannelMap fChannels;

    // libcurl's callbacks must not reach the RTSP client or the session, which may close the legs
    // that libcurl is running: what they produce waits here for the scheduler.
    std::deque<Event> fEvents;
    bool fKickPost = false;
    int fInCallback = 0;
    EventTriggerId fTrigger = 0;
    TaskToken fTask = nullptr;
    bool fWoken = false;
};

// What the session driver installs for the schemes rtsph and rtsphs.
std::shared_ptr<ITransport> MakeCurlTransport(UsageEnvironment& env, ContentStreamFragmentUri const& uri,
                                              Authenticator const& authenticator, std::shared_ptr<Options> options,
                                              ErrorFunction errorFunction, StatusFunction statusFunction);

} // namespace transport
