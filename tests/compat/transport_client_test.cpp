/*
 * Runs the RTSP client against a scripted Python peer and checks both what the client reports and
 * what it put on the wire. A test lists its steps as an expected method plus a canned reply, and
 * these become one JSON argument for the peer process. Commands go out with a handler, the event
 * loop runs until a given total of responses has been collected, and the peer is then stopped to
 * obtain its log of requests. Response counts are cumulative within one fixture set-up, so a test
 * that starts over must call TearDown and SetUp first.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "PacketCounter.h"
#include "tests/support/PeerProcess.h"
#include "RtspClientFixture.h"

namespace {

std::string jsonText(std::string const& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The longest result is a backslash, 'u', four digits and the terminator, 7 bytes in
            // all, because c is below 0x20 here.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct Step {
    Step(std::string e, std::string r, std::string x = std::string())
        : expect(std::move(e)),
          reply(std::move(r)),
          extra(std::move(x))
    {
    }
    std::string expect;
    std::string reply; // "\n" becomes CRLF on the wire
    std::string extra; // more JSON members, e.g. "\"close\": true"
};

// Builds the JSON array the peer reads, one object per step in the order given. A step {"OPTIONS",
// "x", "\"close\": true"} becomes {"expect":"OPTIONS","reply":"x","close": true}.
std::string script(std::vector<Step> const& steps)
{
    std::string out = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i)
            out += ",";
        out += "{\"expect\":" + jsonText(steps[i].expect) + ",\"reply\":" + jsonText(steps[i].reply);
        // The extra text is pasted in without escaping, so it must already be valid JSON members
        // and must not begin with a comma.
        if (!steps[i].extra.empty())
            out += "," + steps[i].extra;
        out += "}";
    }
    return out + "]";
}

// The caller owns the returned process; the tests put it in a unique_ptr at once.
PeerProcess* startPeer(std::vector<Step> const& steps)
{
    return new PeerProcess(
        {"/usr/bin/python3", std::string(TORVANE_SOURCE_DIR) + "/tools/rtspserver/scripted_peer.py", script(steps)});
}

// Keeps the log lines that begin with "REQ " and strips those four characters, preserving their
// order, so index 0 is the first request the peer logged.
std::vector<std::string> requestsOf(std::vector<std::string> const& lines)
{
    std::vector<std::string> out;
    for (auto const& l : lines) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (l.rfind("REQ ", 0) == 0)
            out.push_back(l.substr(4));
    }
    return out;
}

// {cseq} stays literal here. It is filled in on the peer's side, since the number is not known
// when the script is written.
std::string const kOptionsOk =
    "RTSP/1.0 200 OK\nCSeq: {cseq}\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\n\n";

using ClientTest = RtspClientFixture;

} // namespace

TEST_F(ClientTest, RequestsWaitForTheConnectionAnd404IsReportedTwice)
{
    std::unique_ptr<PeerProcess> peer(
        startPeer({{"OPTIONS", kOptionsOk}, {"DESCRIBE", "RTSP/1.0 404 Not Found\nCSeq: {cseq}\n\n"}}));
    ASSERT_GT(peer->port(), 0);
    makeClient(peer->port(), "missing", false);
    // Sent before connect(), so the request gets a nonzero number but has to wait; it counts as
    // pending until its reply arrives.
    EXPECT_NE(client->sendOptionsCommand(onResponse), 0u);
    EXPECT_EQ(client->PendingRequests(), 1u);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    EXPECT_EQ(client->PendingRequests(), 0u);
    EXPECT_EQ(responses()[0].code, 0);
    // For OPTIONS the text handed to the handler carries the method list of the Public header.
    EXPECT_NE(responses()[0].text.find("GET_PARAMETER"), std::string::npos);

    client->sendDescribeCommand(onResponse);
    ASSERT_TRUE(awaitResponses(2));
    EXPECT_EQ(responses()[1].code, 404);
    EXPECT_EQ(responses()[1].text, "Not Found");
    // The 404 reaches the response handler and also the error list, once each.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 404);

    auto requests = requestsOf(peer->stop());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("\"url\": \"rtsp://127.0.0.1:" + std::to_string(peer->port()) + "/missing\""),
              std::string::npos)
        << requests[1];
    EXPECT_NE(requests[1].find("\"accept\": \"application/sdp\""), std::string::npos);
    EXPECT_NE(requests[0].find("\"user-agent\": \"torvane-test\""), std::string::npos);
}

TEST_F(ClientTest, FailureCodesCarryTheReasonPhrase)
{
    struct Case {
        char const* reply;
        int code;
        char const* text;
    };
    // The last case has no reason phrase in its status line; the text then falls back to the code
    // itself, "500".
    Case const cases[] = {
        {"RTSP/1.0 461 Unsupported Transport\nCSeq: {cseq}\n\n", 461, "Unsupported Transport"},
        {"RTSP/1.0 454 Session Not Found\nCSeq: {cseq}\n\n", 454, "Session Not Found"},
        {"RTSP/1.0 503 Service Unavailable\nCSeq: {cseq}\n\n", 503, "Service Unavailable"},
        {"RTSP/1.0 500\nCSeq: {cseq}\n\n", 500, "500"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        // gtest runs these once per test, not per loop pass. Without a new fixture the next case
        // would still find the previous reply at index 0.
        TearDown();
        SetUp();
        std::unique_ptr<PeerProcess> peer(startPeer({{"OPTIONS", c.reply}}));
        makeClient(peer->port(), "x", false);
        client->sendOptionsCommand(onResponse);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(awaitResponses(1));
        EXPECT_EQ(responses()[0].code, c.code);
        EXPECT_EQ(responses()[0].text, c.text);
        // Unlike a 404, these codes are reported through the response handler alone.
        EXPECT_TRUE(errors.empty());
    }
}

TEST_F(ClientTest, DigestWithQopIsAnsweredOnceAndWrongCredentialsGive401)
{
    // Makes the peer demand digest credentials for this step. The password contains '@' and ':',
    // characters that also act as separators in URLs and in user:password pairs.
    std::string digest = "\"digest\": {\"user\": \"admin\", \"password\": \"p@ss:word\", \"realm\": \"cam\", "
                         "\"nonce\": \"abc123\", \"qop\": true}";
    {
        std::unique_ptr<PeerProcess> peer(startPeer({{"OPTIONS", kOptionsOk, digest}}));
        makeClient(peer->port(), "x", false, "admin", "p@ss:word");
        client->sendOptionsCommand(onResponse, &authenticator);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(awaitResponses(1));
        EXPECT_EQ(responses()[0].code, 0);
        auto requests = requestsOf(peer->stop());
        // One command leads to two requests: the first goes out without credentials and is
        // challenged, the second answers the challenge. The handler sees only the final result.
        // The count nc=00000001 marks the first use of this nonce.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].find("authorization"), std::string::npos);
        EXPECT_NE(requests[1].find("qop=auth, nc=00000001"), std::string::npos) << requests[1];
    }
    TearDown();
    SetUp();
    {
        std::unique_ptr<PeerProcess> peer(startPeer({{"OPTIONS", kOptionsOk, digest}}));
        makeClient(peer->port(), "x", false, "admin", "wrong");
        client->sendOptionsCommand(onResponse, &authenticator);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(awaitResponses(1));
        EXPECT_EQ(responses()[0].code, 401);
        EXPECT_EQ(responses()[0].text, "Unauthorized");
        EXPECT_EQ(requestsOf(peer->stop()).size(), 2u); // one retry, no loop
    }
}

// The peer challenges with one nonce, then declares it stale and offers another. A second
// challenge must therefore not be taken for a wrong password: three requests go out, with no
// nonce, "old" and "fresh".
TEST_F(ClientTest, StaleNonceIsAnsweredAgain)
{
    std::string digest = "\"digest\": {\"user\": \"u\", \"password\": \"p\", \"realm\": \"cam\", "
                         "\"nonce\": \"fresh\", \"stale_nonce\": \"old\"}";
    std::unique_ptr<PeerProcess> peer(startPeer({{"DESCRIBE", "RTSP/1.0 200 OK\nCSeq: {cseq}\n\n", digest}}));
    makeClient(peer->port(), "x", false, "u", "p");
    client->sendDescribeCommand(onResponse, &authenticator);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    EXPECT_EQ(responses()[0].code, 0);
    auto requests = requestsOf(peer->stop());
    ASSERT_EQ(requests.size(), 3u);
    // The log is JSON, so quotes inside a header value appear with a backslash before them, and
    // the search text has to include it.
    EXPECT_NE(requests[1].find("nonce=\\\"old\\\""), std::string::npos) << requests[1];
    EXPECT_NE(requests[2].find("nonce=\\\"fresh\\\""), std::string::npos) << requests[2];
}

TEST_F(ClientTest, BackchannelAskedForWithTheOnvifRequireHeader)
{
    std::unique_ptr<PeerProcess> peer(startPeer({{"DESCRIBE", "RTSP/1.0 200 OK\nCSeq: {cseq}\n\n"}}));
    // The two empty strings are the user and password; the last argument carries the option that
    // makes DESCRIBE ask for the backchannel.
    makeClient(peer->port(), "x", false, "", "", "IP=V4,backchannel_audio=supported");
    client->sendDescribeCommand(onResponse);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    auto requests = requestsOf(peer->stop());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\"require\": \"www.onvif.org/ver20/backchannel\""), std::string::npos) << requests[0];
}

TEST_F(ClientTest, GarbageOversizedAndForeignRepliesAreSkipped)
{
    // Four unusable pieces precede the real answer: control bytes, a reply to CSeq 999 that was
    // never sent, an 11-digit body length without any CSeq, and a 70000-byte header. None of them
    // can be matched to the pending request, so the client has to find its way to the good reply
    // behind them.
    std::string reply = std::string("\x01\x02 garbage\n") + "RTSP/1.0 200 OK\nCSeq: 999\n\n" +
                        "RTSP/1.0 200 OK\nContent-Length: 99999999999\n\n" +
                        "RTSP/1.0 200 OK\nX-Big: " + std::string(70000, 'a') + "\n\n" + kOptionsOk;
    std::unique_ptr<PeerProcess> peer(startPeer({{"OPTIONS", reply}}));
    makeClient(peer->port(), "x", false);
    client->sendOptionsCommand(onResponse);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    // Exactly one response proves that no skipped piece was delivered to the handler.
    ASSERT_EQ(responses().size(), 1u);
    EXPECT_EQ(responses()[0].code, 0);
    EXPECT_NE(responses()[0].text.find("DESCRIBE"), std::string::npos);
}

// A reply that names its request but announces a body beyond the bound fails that request at once;
// the next request on the connection is answered as usual.
TEST_F(ClientTest, AnOversizedReplyFailsItsRequestAtOnce)
{
    std::unique_ptr<PeerProcess> peer(startPeer(
        {{"DESCRIBE", "RTSP/1.0 200 OK\nCSeq: {cseq}\nContent-Length: 9999999\n\n", ""}, {"OPTIONS", kOptionsOk, ""}}));
    makeClient(peer->port(), "big", false);
    client->sendDescribeCommand(onResponse);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    // Failures found on the client's side are negative errno values, while RTSP status codes are
    // positive. The announced body is never sent, so a client that waited for it would not get
    // here.
    EXPECT_EQ(responses()[0].code, -EMSGSIZE);
    EXPECT_EQ(responses()[0].text,
              "RTSP reply refused: a body of 9999999 bytes (Content-Length) is above the limit of 262144");
    client->sendOptionsCommand(onResponse);
    ASSERT_TRUE(awaitResponses(2));
    EXPECT_EQ(responses()[1].code, 0);
}

TEST_F(ClientTest, ServerClosingIsReportedAsDown)
{
    // The empty reply together with "close" makes the peer hang up without answering.
    std::unique_ptr<PeerProcess> peer(startPeer({{"OPTIONS", "", "\"close\": true"}}));
    makeClient(peer->port(), "x", false);
    client->sendOptionsCommand(onResponse);
    ASSERT_TRUE(connect());
    client->SendPendingRequests();
    ASSERT_TRUE(runUntil([this] { return transport->GetConnectionStatus() == transport::ConnectionStatusDown; }));
    // The unanswered request does not reach the response handler; the loss shows up as a negative
    // error code and a Down status.
    ASSERT_FALSE(errors.empty());
    EXPECT_LT(errors.back().code, 0);
    EXPECT_EQ(statuses.back(), transport::ConnectionStatusDown);
    EXPECT_TRUE(responses().empty());
}

TEST_F(ClientTest, ConnectionRefusedIsANegativeErrno)
{
    // A port nobody listens on: take one and close it again.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays zero, which lets the kernel choose a free port at bind; getsockname then
    // reads the choice back. Without a listen() the port refuses connections.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    close(probe);
    makeClient(ntohs(a.sin_port), "x", false);
    client->sendOptionsCommand(onResponse);
    // Waits for the error instead of calling connect(), because no connection can come up here.
    ASSERT_TRUE(runUntil([this] { return !errors.empty(); }));
    EXPECT_EQ(errors[0].code, -ECONNREFUSED);
    EXPECT_EQ(statuses.back(), transport::ConnectionStatusDown);
}

TEST_F(ClientTest, SessionSetupPlayOverInterleavedTcp)
{
    // The video track has a relative control URL and the audio track an absolute one outside the
    // base path, so both ways of forming the SETUP URL are exercised.
    std::string sdp = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=test\nt=0 0\na=control:*\n"
                      "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:track1\n"
                      "m=audio 0 RTP/AVP 0\na=control:rtsp://127.0.0.1:{port}/elsewhere/track2\n";
    std::size_t sdpLength = sdp.size();
    for (char c : sdp)
        sdpLength += c == '\n' ? 1 : 0; // CRLF on the wire
    // {port} is three to five digits longer than its placeholder: work the length out on the wire.
    std::string describe = "RTSP/1.0 200 OK\nCSeq: {cseq}\nContent-Base: rtsp://127.0.0.1:{port}/base/\n"
                           "Content-Type: application/sdp\nContent-Length: LEN\n\n" +
                           sdp;
    std::string setup1 = "RTSP/1.0 200 OK\nCSeq: {cseq}\nSession: ABCD;timeout=30\n"
                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1234ABCD\n\n";
    std::string setup2 = "RTSP/1.0 200 OK\nCSeq: {cseq}\nSession: ABCD;timeout=30\n"
                         "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\n\n";
    // The audio entry has no rtptime, so its sequence number must end up known and its timestamp
    // unknown.
    std::string play = "RTSP/1.0 200 OK\nCSeq: {cseq}\nSession: ABCD\nRange: npt=0.000-\n"
                       "RTP-Info: url=rtsp://127.0.0.1:{port}/base/track1;seq=100;rtptime=5000, "
                       "url=rtsp://127.0.0.1:{port}/elsewhere/track2;seq=7\n\n";
    // Three RTP packets on channel 0, an RTCP packet on channel 1, one RTP packet on an unknown channel.
    std::string rtp = "24000010"
                      "80600001000000010000000100000000";
    // Each frame starts with 24 ('$'), a channel byte and a two-byte length. "24000010" is channel
    // 0 with 16 bytes: a 12-byte RTP header and 4 bytes of payload. The last frame uses channel 8,
    // which no SETUP reply assigned.
    std::string hex = rtp + rtp + rtp +
                      "24010008"
                      "80c8000100000001" +
                      "24080010"
                      "80600001000000010000000100000000";
    std::string teardown = "RTSP/1.0 200 OK\nCSeq: {cseq}\nSession: ABCD\n\n";

    // The peer fills in {port}; the length is known once the port is: patch it in before starting.
    // Start with a placeholder peer to learn nothing: instead compute for every port width.
    std::unique_ptr<PeerProcess> peer;
    // Content-Length depends on how many digits the port has, yet the port is known only after the
    // peer has started with its script. Each pass therefore assumes a width, starts a peer and
    // keeps it only if its port has that width; otherwise the peer is destroyed at the end of the
    // pass.
    for (int width = 5; width >= 1 && !peer; --width) {
        // For port 40123 the width is 5, so the body is one byte shorter than the template counted
        // with CRLF line ends.
        std::size_t length = sdpLength + (width - 6); // "{port}" is 6 characters
        std::string d = describe;
        d.replace(d.find("LEN"), 3, std::to_string(length));
        std::unique_ptr<PeerProcess> p(startPeer({{"OPTIONS", kOptionsOk},
                                                  {"DESCRIBE", d},
                                                  {"SETUP", setup1},
                                                  {"SETUP", setup2},
                                                  {"PLAY", play, "\"raw_hex\": \"" + hex + "\""},
                                                  {"TEARDOWN", teardown, "\"raw_hex\": \"" + rtp + rtp + "\""}}));
        if (static_cast<int>(std::to_string(p->port()).size()) == width)
            peer = std::move(p);
    }
    ASSERT_TRUE(peer);
    makeClient(peer->port(), "stream", false);
    client->sendOptionsCommand(onResponse);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    client->sendDescribeCommand(onResponse);
    ASSERT_TRUE(awaitResponses(2));
    ASSERT_EQ(responses()[1].code, 0);
    std::string base = "rtsp://127.0.0.1:" + std::to_string(peer->port());
    // The Content-Base of the DESCRIBE reply has replaced the URL the client was created with.
    EXPECT_EQ(std::string(client->url()), base + "/base/");

    session = transport::TransportMediaSession::createNew(*env, transport, responses()[1].text.c_str());
    ASSERT_NE(session, nullptr);
    // Must come before initiate(): the later cast of readSource() to PacketCounter relies on this
    // factory having made the source.
    session->setSourceFactory(PacketCounter::factory);
    MediaSubsessionIterator it(*session);
    MediaSubsession* video = it.next();
    MediaSubsession* audio = it.next();
    ASSERT_TRUE(video && audio);
    ASSERT_TRUE(video->initiate());
    ASSERT_TRUE(audio->initiate());
    EXPECT_EQ(video->rtpGroupsock(), nullptr); // interleaved: no UDP sockets
    // The final True asks for RTP over the RTSP connection instead of UDP.
    client->sendSetupCommand(*video, onResponse, False, True);
    ASSERT_TRUE(awaitResponses(3));
    EXPECT_EQ(responses()[2].code, 0);
    EXPECT_EQ(client->sessionTimeoutParameter(), 30u);
    EXPECT_STREQ(client->sessionId(), "ABCD");
    EXPECT_TRUE(video->serverInfo().ssrcKnown);
    EXPECT_EQ(video->serverInfo().ssrc, 0x1234ABCDu);
    client->sendSetupCommand(*audio, onResponse, False, True);
    ASSERT_TRUE(awaitResponses(4));
    EXPECT_EQ(audio->serverInfo().rtpChannelId, 2);
    // Registered after SETUP has settled the channels and before PLAY, since the peer sends
    // packets right behind the PLAY reply.
    ASSERT_TRUE(static_cast<transport::TransportMediaSubsession*>(video)->Register());
    ASSERT_TRUE(static_cast<transport::TransportMediaSubsession*>(audio)->Register());

    client->sendPlayCommand(*session, onResponse, nullptr, nullptr, 1.0f, 2.0f, False);
    ASSERT_TRUE(awaitResponses(5));
    EXPECT_EQ(responses()[4].code, 0);
    auto* counter = static_cast<PacketCounter*>(video->readSource());
    ASSERT_TRUE(runUntil([&] { return counter->packets >= 3; }));
    // The 4-byte interleaving prefix is stripped before the packet reaches the source, leaving 16
    // bytes.
    EXPECT_EQ(counter->firstSize, 16u);
    EXPECT_TRUE(video->rtpInfo.seqNumKnown);
    EXPECT_EQ(video->rtpInfo.seqNum, 100);
    EXPECT_EQ(video->rtpInfo.timestamp, 5000u);
    EXPECT_TRUE(audio->rtpInfo.seqNumKnown);
    EXPECT_EQ(audio->rtpInfo.seqNum, 7);
    EXPECT_FALSE(audio->rtpInfo.timestampKnown);

    // Closed before the answer comes, as the session driver does: the packets that follow the
    // answer find no receiver and are dropped.
    client->sendTeardownCommand(*session, onResponse);
    Medium::close(session);
    // The pointer is a fixture member, so it must not keep pointing at the closed session.
    session = nullptr;
    EXPECT_EQ(PacketCounter::liveCount, 0);
    ASSERT_TRUE(awaitResponses(6));
    EXPECT_EQ(responses()[5].code, 0);
    EXPECT_EQ(client->sessionTimeoutParameter(), 0u);
    // The condition never holds, so the loop runs for its full limit and gives the two packets
    // behind the TEARDOWN reply time to arrive.
    runUntil([] { return false; }, 200);

    auto requests = requestsOf(peer->stop());
    ASSERT_EQ(requests.size(), 6u);
    // The relative "track1" is appended to the Content-Base, whereas the absolute audio URL is
    // used unchanged. PLAY addresses the whole session through the base URL.
    EXPECT_NE(requests[2].find("\"url\": \"" + base + "/base/track1\""), std::string::npos) << requests[2];
    EXPECT_NE(requests[2].find("interleaved=0-1"), std::string::npos);
    EXPECT_NE(requests[3].find("\"url\": \"" + base + "/elsewhere/track2\""), std::string::npos) << requests[3];
    EXPECT_NE(requests[3].find("\"session\": \"ABCD\""), std::string::npos);
    EXPECT_NE(requests[4].find("\"url\": \"" + base + "/base/\""), std::string::npos) << requests[4];
    EXPECT_NE(requests[4].find("\"speed\": \"2.000000\""), std::string::npos);
    EXPECT_NE(requests[4].find("\"rate-control\": \"no\""), std::string::npos);
    // A scale of 1 and null start and end times leave out the Scale and Range headers; only the
    // speed of 2 is sent.
    EXPECT_EQ(requests[4].find("\"scale\""), std::string::npos);
    EXPECT_EQ(requests[4].find("\"range\""), std::string::npos);
}

TEST_F(ClientTest, ClosingTheClientInsideItsHandlerIsSafe)
{
    // Both replies belong to one step, so they travel together and the second is already waiting
    // when the first handler closes the client.
    std::unique_ptr<PeerProcess> peer(startPeer({{"OPTIONS", kOptionsOk + kOptionsOk}}));
    makeClient(peer->port(), "x", false);
    // A handler is a plain function without captures, and a local struct cannot use the test's
    // automatic variables, so the client's address goes through a static.
    static transport::TransportRTSPClient** slot;
    slot = &client;
    struct Closer {
        static void handler(transport::TransportRTSPClient* c, int code, char* text)
        {
            // The handler owns the text and must release it with delete[].
            delete[] text;
            responses().push_back({code, ""});
            Medium::close(c);
            *slot = nullptr;
        }
    };
    client->sendOptionsCommand(Closer::handler);
    client->sendOptionsCommand(Closer::handler);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    // The second reply came in the same read, after the client was closed: nothing more happens.
    runUntil([] { return false; }, 300);
    EXPECT_EQ(responses().size(), 1u);
}
