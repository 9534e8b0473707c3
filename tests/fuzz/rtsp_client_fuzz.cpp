// An RTSP server's replies as the client takes them: OPTIONS, DESCRIBE (answering a 401 with the
// credentials), SETUP of every subsession of the SDP it got, PLAY, GET_PARAMETER and TEARDOWN, each
// sent when the reply before it came, over a transport that carries nothing. The replies arrive in
// pieces: a byte n, then 1 + 4n bytes, again and again.

#include "FuzzInput.h"
#include "TransportMediaSession.h"
#include "TransportRTSPClient.h"
#include "liveMedia.hh"

#include <cstring>
#include <memory>
#include <string>

namespace {

// Stands in for a connected transport: requests are accepted and dropped, so the client moves on
// only through the bytes the fuzz loop passes to incomingDataHandler.
class SilentTransport : public transport::ITransport {
public:
    SilentTransport()
    {
        m_uri.scheme = "rtsp";
        m_uri.host = "127.0.0.1";
        m_uri.port = "554";
        m_uri.path = "Streaming/Channels/101";
    }
    char const* GetName() const override { return "fuzz"; }
    int Connect() override { return 0; }
    // Returning the full size reports the request as completely written, so the client is never
    // told of a short or failed send.
    int SendRtspRequest(uint8_t const*, unsigned size, transport::TransportRTSPClient*) override
    {
        return static_cast<int>(size);
    }
    bool CanSendRequests() const override { return true; }
    bool RegisterChannel(std::shared_ptr<transport::ChannelRecord>) override { return true; }
    void UnregisterChannels() override { }
    void DetachClient(transport::TransportRTSPClient*) override { }
    bool SendInterleaved(uint8_t const*, unsigned, uint8_t) override { return true; }
    void ResetTransport() override { }
    int GetConnectionStatus() const override { return transport::ConnectionStatusConnected; }
    transport::ContentStreamUri const& GetUri() const override { return m_uri; }
    bool IsReliable() const override { return true; }
    bool IsStreamTcp() const override { return true; }
    bool PostsReceiverReports() const override { return false; }
    bool IsSecure() const override { return false; }
    bool SupportsBackchannel() const override { return false; }
    std::string GetLocalAddress() const override { return "127.0.0.1:50000"; }
    std::string GetRemoteAddress() const override { return "127.0.0.1:554"; }
    void ReportError(int, std::string const&) override { }

private:
    transport::ContentStreamUri m_uri;
};

// What the handlers work on; one exchange at a time.
struct Exchange {
    UsageEnvironment* env = nullptr;
    std::shared_ptr<transport::ITransport> transport;
    transport::TransportRTSPClient* client = nullptr;
    transport::TransportMediaSession* session = nullptr;
    Authenticator authenticator{"admin", "secret"};
    // SETUP requests sent whose replies have not been handled yet; PLAY goes out when a reply
    // brings this down to zero.
    unsigned setupsAwaited = 0;
};
// The reply handlers are plain functions without a context argument of their own, so they reach
// the running exchange through this pointer. It must be set before the first command is sent.
Exchange* current = nullptr;

// Like the other handlers, this one owns the reply text and must free it with delete[]; a null
// text is fine there. Nothing is sent from here, so the command chain ends.
void AfterTeardown(transport::TransportRTSPClient*, int, char* text)
{
    delete[] text;
}

void AfterGetParameter(transport::TransportRTSPClient* client, int, char* text)
{
    delete[] text;
    if (current->session)
        client->sendTeardownCommand(*current->session, &AfterTeardown);
}

void AfterPlay(transport::TransportRTSPClient* client, int code, char* text)
{
    delete[] text;
    if (code == 0 && current->session)
        client->sendGetParameterCommand(*current->session, &AfterGetParameter, "");
}

// The result code is ignored, so a refused SETUP counts as answered too. With two requests
// awaited, the first reply takes the count from 2 to 1 and the second to 0, which sends PLAY. The
// test for more than zero comes first because the unsigned count would wrap on a surplus call.
void AfterSetup(transport::TransportRTSPClient* client, int, char* text)
{
    delete[] text;
    if (current->setupsAwaited > 0 && --current->setupsAwaited == 0 && current->session)
        client->sendPlayCommand(*current->session, &AfterPlay);
}

void AfterDescribe(transport::TransportRTSPClient* client, int code, char* text)
{
    // Takes ownership at once, so that every early return below still frees the text.
    std::unique_ptr<char[]> sdp(text);
    // If a session already exists, a further DESCRIBE result is ignored; replacing the pointer
    // would leak the first session, since only the last one stored is closed.
    if (code != 0 || !sdp || current->session)
        return;
    current->session = transport::TransportMediaSession::createNew(*current->env, current->transport, sdp.get());
    if (!current->session)
        return;
    MediaSubsessionIterator it(*current->session);
    while (MediaSubsession* subsession = it.next()) {
        // Only a non-zero return is counted. Counting a SETUP that was not sent would leave the
        // total above zero and hold PLAY back for good.
        if (client->sendSetupCommand(*subsession, &AfterSetup, False, True) != 0)
            ++current->setupsAwaited;
    }
}

// DESCRIBE follows whatever OPTIONS returned, so an error reply there does not end the exchange.
void AfterOptions(transport::TransportRTSPClient* client, int, char* text)
{
    delete[] text;
    client->sendDescribeCommand(&AfterDescribe, &current->authenticator);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Scheduler and environment are created once and reused by every run in the process; the
    // exchange, transport and client are new for each input.
    static BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    static BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    Exchange exchange;
    current = &exchange;
    exchange.env = env;
    exchange.transport = std::make_shared<SilentTransport>();
    exchange.client = transport::TransportRTSPClient::createNew(*env, exchange.transport, 0, "fuzz");
    if (exchange.client) {
        exchange.client->sendOptionsCommand(&AfterOptions, &exchange.authenticator);
        exchange.client->SendPendingRequests();
        fuzzing::FuzzInput in(data, size);
        while (!in.Empty()) {
            size_t got = 0;
            // A length byte of 0 gives a piece of 1 byte and 255 gives 1021. The length byte is
            // consumed before Take runs, so each round advances even when nothing follows it and
            // the piece is empty.
            const uint8_t* piece = in.Take(1 + in.Byte() * 4u, got);
            exchange.client->incomingDataHandler(piece, static_cast<unsigned>(got));
        }
        // AfterDescribe may have created a session along the way; it is closed while the client
        // still exists.
        if (exchange.session)
            Medium::close(exchange.session);
        Medium::close(exchange.client);
    }
    // The exchange is a local of this call, so the global must not keep pointing at it after the
    // return.
    current = nullptr;
    return 0;
}
