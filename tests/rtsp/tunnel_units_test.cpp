// The tunnel's pieces on their own: status lines and header blocks of the GET leg, the POST leg's
// queue, rewind and declared end, the cookie, URL, header lines and Base64 texts, the receive buffer
// (frames split anywhere, growth without loss, resynchronisation) and the transport's answers to
// the GET's statuses and challenges.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BasicUsageEnvironment.hh"
#include "TunnelReceiveBuffer.h"
#include "TunnelTestSupport.h"
#include "core/Utilities.h"
#include "network/RtspOverHttpChannels.h"
#include "rtsp/CurlTransport.h"
#include "rtsp/TunnelFraming.h"

namespace {

using ipcam::CRtspOverHttpGetChannel;
using ipcam::CRtspOverHttpPostChannel;
using ipcam::ResponseStatus;

// One row: the line as received and the fields expected from it. Zeros with an empty reason stand
// for a line that gave nothing usable, so a parse that stops halfway must not leave a partial code
// behind.
struct StatusCase {
    const char* line;
    int protocol, version, code;
    const char* reason;
};

TEST(TunnelStatusLine, ParsesAsTheTableSays)
{
    // The code is kept in 16 bits, so 70000 comes out as 70000 - 65536 = 4464. In the row with two
    // spaces the token between them is empty and gives code 0, and what follows the second space
    // becomes the reason, digits included.
    const StatusCase cases[] = {
        {"RTSP/1.0 200 OK\r\n", 1, 0, 200, "OK"},
        {"HTTP/1.1 302 Found\r\n", 0, 1, 302, "Found"},
        {"HTTP/1.1 200 OK", 0, 0, 0, ""},    // no CR LF
        {"HTTP/1.1 200\r\n", 0, 0, 0, ""},   // no second space
        {"ICY 200 OK\r\n", 0, 0, 200, "OK"}, // no '/': HTTP 1.0
        {"HTTP/2 401 Unauthorized\r\n", 0, 0, 401, "Unauthorized"},
        {"HTTP/1.1 70000 Big\r\n", 0, 1, 70000 & 0xFFFF, "Big"},
        {"HTTP/1.1  404x Not Found\r\n", 0, 1, 0, "404x Not Found"}, // empty code token
        {"", 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        // The length goes in separately and leaves out the terminating zero, as libcurl's header
        // data carries none. The last row therefore parses a length of 0.
        ResponseStatus s = CRtspOverHttpGetChannel::ParseStatusLine(c.line, strlen(c.line));
        EXPECT_EQ(s.protocol, c.protocol) << c.line;
        EXPECT_EQ(s.version, c.version) << c.line;
        EXPECT_EQ(s.code, c.code) << c.line;
        EXPECT_EQ(s.reason, c.reason) << c.line;
    }
}

// Drives a GET leg without a transfer: the tests call its header and error entry points directly,
// and the callbacks record what it tells its owner.
class GetLegFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The leg is handed a reference to this channel, so the channel is made first and, being
        // declared first, is also destroyed after the leg.
        channel.reset(ipcam::CreateChannel("CurlContinuousEx", ipcam::SCredentials(), 3, ""));
        leg.reset(new CRtspOverHttpGetChannel(
            "http://127.0.0.1:1/x",
            [this](const ResponseStatus& s, const ipcam::TunnelHeaderMap& h) {
                // Both vectors grow together, so statuses[i] and headers[i] describe the same
                // header block.
                statuses.push_back(s);
                headers.push_back(h);
                return false;
            },
            nullptr, nullptr, *channel,
            [this](int code, const char* text, unsigned size) {
                errors.push_back(std::to_string(code) + ":" + std::string(text, size));
            }));
    }
    // Each string is one complete header line with its line ending, the unit in which libcurl
    // calls a header callback.
    void Lines(const std::vector<std::string>& lines)
    {
        for (const auto& l : lines)
            leg->OnHeaderLine(l.data(), static_cast<unsigned>(l.size()));
    }
    std::unique_ptr<ipcam::IHttpChannel> channel;
    // Destroying the leg reports "0:closed" into errors. Members go in reverse order of
    // declaration, errors before leg, so a test resets the leg itself while the vectors still
    // exist.
    std::unique_ptr<CRtspOverHttpGetChannel> leg;
    std::vector<ResponseStatus> statuses;
    std::vector<ipcam::TunnelHeaderMap> headers;
    std::vector<std::string> errors;
};

TEST_F(GetLegFixture, HeaderBlocksAndTheirFields)
{
    // One block with the awkward cases: padding around a value, a repeated field and a line
    // without a colon. The map keeps the first value of a repeated name and skips the line without
    // a colon, which leaves two entries.
    Lines({"HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate:   Digest realm=\"a\"  \r\n",
           "WWW-Authenticate: Basic realm=\"a\"\r\n", "no colon here\r\n", "Location: first\r\n",
           "Location: second\r\n", "\r\n"});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].code, 401);
    EXPECT_EQ(headers[0].at("WWW-Authenticate"), "Digest realm=\"a\"");
    EXPECT_EQ(headers[0].at("Location"), "first");
    EXPECT_EQ(headers[0].size(), 2u);
    // The map has lost the second WWW-Authenticate line, so the schemes are gathered separately,
    // in order of arrival and without their parameters.
    EXPECT_EQ(leg->Challenges(), (std::vector<std::string>{"Digest", "Basic"}));
    // A followed redirect: the new status line starts a new map; a 2-byte line ends the block.
    Lines({"HTTP/1.1 200 OK\r\n", "X: y\r\n", "a\n"});
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].code, 200);
    EXPECT_EQ(headers[1].size(), 1u);
    // The new status line must clear the challenges too, or a 200 after a 401 would still appear
    // to ask for a login.
    EXPECT_TRUE(leg->Challenges().empty());
    // Transfer failures below 200 go on; statuses (told through the headers) do not.
    leg->OnError(7, "refused", 7);
    leg->OnError(401, "x", 1);
    leg.reset();
    EXPECT_EQ(errors, (std::vector<std::string>{"7:refused", "0:closed"}));
}

// Plays libcurl's part for the POST leg: the tests call the static read and seek callbacks with
// the channel as their user pointer, and no connection is made.
struct PostFixture : ::testing::Test {
    PostFixture()
        : post("http://127.0.0.1:1/x", ipcam::SCredentials(), 3, nullptr)
    {
        post.SetEndHandler(
            [this](int code, const std::string& text) { ends.push_back(std::to_string(code) + " " + text); });
    }
    // Reads until the channel pauses, aborts or ends, and returns the size of each piece. The
    // bytes are appended to `got` across calls, so a test that reads twice clears it in between.
    std::vector<size_t> Reads(size_t room)
    {
        std::vector<size_t> sizes;
        std::vector<char> buffer(room);
        for (;;) {
            size_t n = CRtspOverHttpPostChannel::ReadBody(buffer.data(), 1, room, &post);
            // The pause and abort codes are large numbers in the same return value as a byte
            // count. Taken as counts they would make the append below run far past the buffer, and
            // a 0 not caught here would loop forever.
            if (n == CURL_READFUNC_PAUSE || n == CURL_READFUNC_ABORT || n == 0)
                break;
            sizes.push_back(n);
            got.append(buffer.data(), n);
        }
        return sizes;
    }
    CRtspOverHttpPostChannel post;
    std::string got;
    std::vector<std::string> ends;
};

TEST_F(PostFixture, FeedsOneTextAtATimeAndPausesWhenEmpty)
{
    char b[16];
    // An empty queue must answer with a pause, because libcurl takes 0 as the end of the upload
    // and the tunnel's sending side would be over.
    EXPECT_EQ(CRtspOverHttpPostChannel::ReadBody(b, 1, sizeof b, &post), size_t(CURL_READFUNC_PAUSE));
    post.Queue(std::string(5000, 'a'));
    post.Queue("bcd");
    // 5000 bytes go out as 2048 + 2048 + 904. The third read has room left but is not topped up
    // with "bcd", which comes alone in the fourth.
    EXPECT_EQ(Reads(2048), (std::vector<size_t>{2048, 2048, 904, 3}));
    EXPECT_EQ(got, std::string(5000, 'a') + "bcd");
}

TEST_F(PostFixture, RewindSendsEverythingAgain)
{
    post.Queue("first");
    post.Queue("second");
    // Both texts are read to their end here, in pieces of 4 + 1 and 4 + 2 bytes. The rewind must
    // bring them back, so texts already sent have to be kept.
    Reads(4);
    post.Queue("third");
    EXPECT_EQ(CRtspOverHttpPostChannel::Seek(&post, 0, SEEK_SET), CURL_SEEKFUNC_OK);
    got.clear();
    Reads(64);
    EXPECT_EQ(got, "firstsecondthird");
    // Only a return to the very start is supported; another offset is refused with the code that
    // leaves libcurl free to find another way.
    EXPECT_EQ(CRtspOverHttpPostChannel::Seek(&post, 3, SEEK_SET), CURL_SEEKFUNC_CANTSEEK);
}

TEST_F(PostFixture, DeclaredSizeEndsTheUploadAndIsTold)
{
    post.SetDeclaredSize(10);
    post.Queue("0123456");
    post.Queue("789abc");
    // Of the 10 declared bytes the first text takes 7, so only "789" of the second fits and "abc"
    // is never sent.
    EXPECT_EQ(Reads(64), (std::vector<size_t>{7, 3}));
    EXPECT_EQ(got, "0123456789");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(post.HasEnded());
    // Once the upload has ended a new text is dropped instead of queued, as no read would ever
    // fetch it.
    post.Send("later");
    EXPECT_EQ(post.QueuedTexts(), 0u);
}

TEST(TunnelFraming, CookieCarriesUuidBits)
{
    for (int i = 0; i < 50; ++i) {
        std::string cookie = transport::MakeSessionCookie();
        // 16 bytes make 24 Base64 characters, two of them '=' padding, which the cookie leaves
        // out. This is an ASSERT because the next check indexes the string.
        ASSERT_EQ(cookie.size(), 22u);
        // Character 8 holds the top six bits of byte 6: the UUID version 0100 and two free bits,
        // so 16 to 19, which are Q, R, S and T in Base64.
        EXPECT_NE(std::string("QRST").find(cookie[8]), std::string::npos) << cookie;
        EXPECT_EQ(cookie.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                  std::string::npos);
    }
    const uint8_t zeros[16] = {};
    // With zero input only the fixed bits show: bytes 6 to 8 become 40 00 80, which encode as
    // "QACA" at index 8.
    EXPECT_EQ(transport::SessionCookieFromBytes(zeros), "AAAAAAAAQACAAAAAAAAAAA");
}

TEST(TunnelFraming, UrlPortPrecedence)
{
    // A non-zero tunnelPort wins over the port text, and a text of "0" counts as none. The text's
    // number is cut to 16 bits: 65617 - 65536 = 81. In the last row `secure` picks the prefix
    // while the stream scheme picks the default port.
    struct Case {
        EStreamScheme scheme;
        const char* port;
        uint16_t tunnelPort;
        bool secure;
        const char* url;
    } cases[] = {
        {StreamSchemeRtspHttp, "", 0, false, "http://cam:80/p"},
        {StreamSchemeRtspHttp, "0", 0, false, "http://cam:80/p"},
        {StreamSchemeRtspHttps, "", 0, true, "https://cam:443/p"},
        {StreamSchemeRtspHttp, "8080", 0, false, "http://cam:8080/p"},
        {StreamSchemeRtspHttp, "8080", 9000, false, "http://cam:9000/p"},
        {StreamSchemeRtspHttp, "65617", 0, false, "http://cam:81/p"},
        {StreamSchemeRtspHttp, "", 0, true, "https://cam:80/p"}, // the default follows the scheme
    };
    for (const auto& c : cases) {
        transport::ContentStreamFragmentUri uri;
        uri.host = "cam";
        uri.path = "p";
        uri.port = c.port;
        uri.tunnelPort = c.tunnelPort;
        uri.streamScheme = c.scheme;
        EXPECT_EQ(transport::TunnelUrl(uri, c.secure), c.url);
    }
    transport::ContentStreamFragmentUri bad;
    bad.port = "x";
    // The exception leaves this function as it is; Connect() has to turn it into an error report,
    // which the last test of the transport checks.
    EXPECT_THROW(transport::TunnelUrl(bad, false), std::invalid_argument);
}

TEST(TunnelFraming, HeaderLinesInOrder)
{
    std::string agent = "Agent";
    // A name with nothing after the colon tells libcurl to leave out the header it would add
    // itself, so "Host:" sends no Host line. The comparison covers order as well as content.
    EXPECT_EQ(transport::TunnelGetHeaderLines(false, true, &agent, "C"),
              (std::vector<std::string>{"Host:", "User-Agent: Agent", "CSeq: 1", "x-sessioncookie: C",
                                        "Accept: application/x-rtsp-tunnelled", "Pragma: no-cache",
                                        "Cache-Control: no-cache"}));
    EXPECT_EQ(transport::TunnelGetHeaderLines(true, true, nullptr, "C")[0],
              "User-Agent: e (LIVE555 Streaming Media v2016.11.28)");
    std::vector<std::string> post10 = transport::TunnelPostHeaderLines(true, "C");
    // The fixed-length form blanks Transfer-Encoding, so the body is not chunked and the declared
    // Content-Length holds. With false, as below, the body is chunked and no length is given.
    EXPECT_EQ(std::vector<std::string>(post10.begin(), post10.begin() + 3),
              (std::vector<std::string>{"Host:", "Content-Length: 32767", "Transfer-Encoding:"}));
    std::vector<std::string> post11 = transport::TunnelPostHeaderLines(false, "C");
    // The blank "Expect:" keeps libcurl from asking for a 100 Continue before the body. The cache
    // lines appear twice and the exact match expects both sets.
    EXPECT_EQ(post11, (std::vector<std::string>{"Transfer-Encoding: chunked", "Expires: Sun, 9 Jan 1972 00:00:00 GMT",
                                                "Pragma: no-cache", "Cache-Control: no-cache", "Accept:", "CSeq: 1",
                                                "Expect:", "User-Agent: e (LIVE555 Streaming Media v2016.11.28)",
                                                "x-sessioncookie: C", "Content-Type: application/x-rtsp-tunnelled",
                                                "Pragma: no-cache", "Cache-Control: no-cache",
                                                "Expires: Sun, 9 Jan 1972 00:00:00 GMT"}));
}

TEST(TunnelFraming, Base64Texts)
{
    std::vector<uint8_t> payload(300, 7);
    std::string packet = transport::TunnelPacketText(payload.data(), 300, 1);
    // The four-byte frame header is encoded on its own: '$', channel 1 and 300 as 01 2C give
    // "JAEBLA==". The payload adds 400 characters, 408 in all, and is decoded from index 8 because
    // the padding closes the first text.
    EXPECT_EQ(packet.substr(0, 8), "JAEBLA==");
    EXPECT_EQ(packet.size(), 408u);
    EXPECT_EQ(Base64DecodeToString(packet.substr(8)), std::string(300, 7));
    std::vector<uint8_t> request(100, 'A');
    // A request gets no frame header: 100 bytes are 34 groups of three, the last one padded, so 34
    // * 4 = 136 characters.
    EXPECT_EQ(transport::TunnelRequestText(request.data(), 100).size(), 136u);
}

// What the receive buffer handed on.
struct Collected {
    std::string text;
    // Channel and payload, without the four header bytes. Both packet callbacks below write here,
    // so a test sees the order of arrival but not which callback was used.
    std::vector<std::pair<int, std::string>> packets;
    // The callbacks hold this object's address, so a Collected must stay where it was made and not
    // be copied or moved.
    transport::TunnelReceiveBuffer buffer{
        [this](uint8_t* d, unsigned n) { text.append(reinterpret_cast<char*>(d), n); },
        [this](uint8_t c, uint8_t* d, unsigned n) {
            packets.emplace_back(c, std::string(reinterpret_cast<char*>(d), n));
        },
        [this](uint8_t c, uint8_t* d, unsigned n) {
            packets.emplace_back(c, std::string(reinterpret_cast<char*>(d), n));
        }};
    // Hands the bytes over in pieces of `step`, which must not be 0. Each piece is a temporary
    // that is gone after the call, so unfinished frames survive only if the buffer copies them.
    void Feed(std::string bytes, size_t step)
    {
        for (size_t i = 0; i < bytes.size(); i += step) {
            std::string piece = bytes.substr(i, step);
            buffer.Receive(reinterpret_cast<uint8_t*>(&piece[0]), static_cast<unsigned>(piece.size()));
        }
    }
};

std::string Frame(uint8_t channel, size_t size, char fill)
{
    // The length is 16 bits, high byte first: 1400 is sent as 05 78. A size above 65535 would no
    // longer match its header.
    std::string f = {'$', static_cast<char>(channel), static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
    std::string payload(size, fill);
    // 0x80 has the top two bits of RTP version 2, so the payload starts like a real packet; an
    // empty one has no byte to set.
    if (size > 0)
        payload[0] = static_cast<char>(0x80);
    return f + payload;
}

TEST(TunnelReceive, FramesAndRepliesSplitAnywhere)
{
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    const std::string stream = reply + Frame(0, 1400, 'v') + Frame(1, 60, 'r') + Frame(2, 65535, 'a') + reply;
    // The stream is 67063 bytes long: step 1 splits each header and line ending, while 120000
    // delivers the whole stream in one call.
    for (size_t step : {size_t(1), size_t(3), size_t(1000), size_t(120000)}) {
        Collected c;
        c.Feed(stream, step);
        EXPECT_EQ(c.text, reply + reply) << step;
        ASSERT_EQ(c.packets.size(), 3u) << step;
        EXPECT_EQ(c.packets[2].first, 2);
        EXPECT_EQ(c.packets[2].second.size(), 65535u);
        EXPECT_EQ(c.buffer.Held(), 0u);
        EXPECT_EQ(c.buffer.Losses(), 0u);
    }
}

TEST(TunnelReceive, GrowsInsteadOfDropping)
{
    Collected c;
    // Held bytes, then a chunk far larger than the room left: nothing may be lost.
    std::string stream = Frame(0, 1000, 'x') + Frame(0, 40000, 'y') + Frame(0, 40000, 'z') + Frame(0, 30000, 'w');
    c.Feed(stream.substr(0, 500), 500);
    // The step exceeds what is left, so the remaining 110516 bytes arrive in a single call on top
    // of the 500 already held.
    c.Feed(stream.substr(500), stream.size());
    EXPECT_EQ(c.packets.size(), 4u);
    EXPECT_EQ(c.buffer.Losses(), 0u);
}

TEST(TunnelReceive, ResynchronisesAfterALossAndTellsOnce)
{
    Collected c;
    int told = 0;
    c.buffer.SetLossFunction([&](const char*, uint32_t) { ++told; });
    // Half a frame of the old stream, then a new stream: the half must not swallow new bytes.
    c.Feed(Frame(0, 1000, 'o').substr(0, 600), 600);
    c.buffer.Restart();
    // After the loss, a '$' inside garbage that is no plausible header is skipped.
    std::string garbage = "\x01$\xC8\xFF\xFF junk";
    // The false header names channel 200 and 65535 bytes; believing it would swallow both good
    // frames while waiting for the rest. Pieces of 7 split the garbage too, so the search has to
    // resume across calls.
    c.Feed(garbage + Frame(0, 100, 'n') + Frame(2, 50, 'm'), 7);
    c.buffer.Restart(); // nothing held: no loss
    ASSERT_EQ(c.packets.size(), 2u);
    EXPECT_EQ(c.packets[0].second.size(), 100u);
    // The 600 bytes thrown away by the first Restart() are the one loss. Skipping the garbage
    // afterwards belongs to the same loss and is not told again.
    EXPECT_EQ(told, 1);
    EXPECT_EQ(c.buffer.Losses(), 1u);
}

// The transport with its legs built on a port where nothing listens; header blocks are fed to the
// GET leg as libcurl would.
class TransportFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        scheduler = FdSetTaskScheduler::createNew();
        env = BasicUsageEnvironment::createNew(*scheduler);
    }
    void TearDown() override
    {
        // The order matters: the transport uses the environment, and the environment uses the
        // scheduler, so each goes before what it depends on.
        transport.reset();
        env->reclaim();
        delete scheduler;
    }
    // Builds and connects a fresh transport in place of the previous one; options are "name=value"
    // pairs joined by commas. A failed ASSERT in here ends only this helper, not the calling test.
    void Make(const std::string& options = "")
    {
        transport::ContentStreamFragmentUri uri;
        uri.host = "127.0.0.1";
        uri.port = "1";
        uri.path = "p";
        uri.user = "u";
        uri.password = "p";
        uri.streamScheme = StreamSchemeRtspHttp;
        transport = std::make_shared<transport::CurlTransport>(
            *env, uri, Authenticator(), std::make_shared<transport::Options>(options),
            [this](int code, const std::string& text) {
                reports.push_back("error " + std::to_string(code) + " " + text);
            },
            [this](transport::EConnectionStatus s, transport::EConnectionErrorCode e) {
                reports.push_back("status " + std::to_string(s) + " " + std::to_string(e));
            });
        ASSERT_EQ(transport->Connect(), 0);
    }
    // Feeds a header block to the GET leg, then runs the deferred work, so the transport's
    // reaction is visible when this returns.
    void Reply(const std::vector<std::string>& lines)
    {
        for (const auto& l : lines)
            transport->GetLeg()->OnHeaderLine(l.data(), static_cast<unsigned>(l.size()));
        transport->RunDeferred();
    }
    tunneltest::Loop loop;
    FdSetTaskScheduler* scheduler = nullptr;
    BasicUsageEnvironment* env = nullptr;
    // The member may share the namespace's name because a lookup before "::" ignores variables.
    std::shared_ptr<transport::CurlTransport> transport;
    std::vector<std::string> reports;
};

TEST_F(TransportFixture, ChallengesChooseThePostScheme)
{
    struct Case {
        std::vector<std::string> challenges;
        // The expected mode depends on the set of schemes and not on their order: Digest wins even
        // when listed after Basic, and needs no parameters to be recognised.
        int mode;
    } cases[] = {
        {{"Digest realm=\"r\", nonce=\"n\""}, 2},
        {{"Digest"}, 2},
        {{"Basic realm=\"r\""}, 1},
        {{"Basic realm=\"r\"", "Digest realm=\"r\""}, 2},
        {{"Basic realm=\"r\"", "NTLM"}, 3}, // Basic in the clear only when nothing else is offered
        {{}, 3},
    };
    for (const auto& c : cases) {
        // A new transport for each row, so that a mode chosen for an earlier reply cannot carry
        // over.
        Make();
        std::vector<std::string> lines = {"HTTP/1.1 401 Unauthorized\r\n"};
        for (const auto& v : c.challenges)
            lines.push_back("WWW-Authenticate: " + v + "\r\n");
        lines.push_back("\r\n");
        Reply(lines);
        EXPECT_EQ(transport->AuthMode(), c.mode) << (c.challenges.empty() ? "" : c.challenges[0]);
    }
}

TEST_F(TransportFixture, StatusesOfTheGet)
{
    Make();
    EXPECT_EQ(transport->GetConnectionStatus(), transport::ConnectionStatusConnecting);
    EXPECT_EQ(transport->Cookie().size(), 22u);
    EXPECT_EQ(transport->Url(), "http://127.0.0.1:1/p");
    Reply({"HTTP/1.1 401 Unauthorized\r\n", "\r\n"});
    Reply({"HTTP/1.1 401 Unauthorized\r\n", "\r\n"});
    // Two 401 replies in a row lead to a single error report; its text is the bare reason, unlike
    // the prefixed text of the 404 below.
    EXPECT_EQ(reports, (std::vector<std::string>{"status 0 0", "status 3 4", "error 401 Unauthorized"}));
    reports.clear();
    Reply({"HTTP/1.1 302 Found\r\n", "Location: http://elsewhere/\r\n", "\r\n"});
    EXPECT_TRUE(reports.empty()) << "the reply at the redirect's end decides";
    // The status line may name RTSP instead of HTTP; a 200 connects the tunnel either way.
    Reply({"RTSP/1.0 200 OK\r\n", "\r\n"});
    EXPECT_EQ(reports, (std::vector<std::string>{"status 2 0"}));
    EXPECT_TRUE(transport->CanSendRequests());
    reports.clear();
    Reply({"HTTP/1.1 404 Not Found\r\n", "\r\n"});
    EXPECT_EQ(reports, (std::vector<std::string>{"error 404 Curl Transport Get Response : Not Found"}));
}

TEST_F(TransportFixture, InterleavedSendingFollowsTheOptions)
{
    Make("post_receiver_reports=false,backchannel_audio=unsupported");
    uint8_t packet[8] = {0x80};
    EXPECT_FALSE(transport->SendInterleaved(packet, sizeof packet, 1));
    Make("post_receiver_reports=false,backchannel_audio=supported");
    // Back channel support alone is enough to allow interleaved sending, even with receiver
    // reports switched off.
    EXPECT_TRUE(transport->SendInterleaved(packet, sizeof packet, 1));
    transport->ResetTransport();
    EXPECT_FALSE(transport->SendInterleaved(packet, sizeof packet, 1));
    // After the reset a request is refused as well, but by a negative result where SendInterleaved
    // returns false.
    EXPECT_LT(transport->SendRtspRequest(packet, sizeof packet, nullptr), 0);
}

// Counts what reaches a subsession's RTP source.
struct CountingSource : transport::IPacketReceiver {
    // Room for the 100-byte frame of the test below but not for the 3000-byte one. The same packet
    // is handed out each time, as only the number of deliveries matters.
    transport::TransportBufferedPacket packet{2048};
    int delivered = 0;
    transport::TransportBufferedPacket* GetPacketBuffer() override { return &packet; }
    void DeliverPacket(transport::TransportBufferedPacket*) override { ++delivered; }
};

TEST_F(TransportFixture, NothingReachesAClosedSession)
{
    Make();
    CountingSource source;
    auto record = std::make_shared<transport::ChannelRecord>();
    record->rtpChannel = 0;
    record->rtcpChannel = 1;
    // The record holds a plain pointer to a local object, while the transport lives on until
    // TearDown, so the source must not be used after the test body.
    record->rtpSource = &source;
    transport->RegisterChannel(record);
    std::string frame = Frame(0, 100, 'v') + Frame(0, 3000, 'b'); // the second too large for the source
    // The GET leg carries raw interleaved frames; only the POST leg's texts are Base64.
    transport->OnGetData(frame.data(), static_cast<unsigned>(frame.size()));
    EXPECT_EQ(source.delivered, 1);
    // The session closes: whatever the server still sends goes nowhere.
    transport->ResetTransport();
    transport->OnGetData(frame.data(), static_cast<unsigned>(frame.size()));
    // Runs work that was put off, so a delivery merely delayed past the reset would be counted
    // too.
    transport->RunDeferred();
    EXPECT_EQ(source.delivered, 1);
    EXPECT_TRUE(reports.empty());
}

TEST_F(TransportFixture, AnUnusablePortTextIsReportedNotThrown)
{
    transport::ContentStreamFragmentUri uri;
    uri.host = "127.0.0.1";
    uri.port = "http";
    uri.streamScheme = StreamSchemeRtspHttp;
    // Built by hand because Make() asserts that Connect() succeeds. The status callback is null
    // here, so only the error report is recorded.
    transport = std::make_shared<transport::CurlTransport>(
        *env, uri, Authenticator(), std::make_shared<transport::Options>(),
        [this](int code, const std::string&) { reports.push_back("error " + std::to_string(code)); }, nullptr);
    EXPECT_LT(transport->Connect(), 0);
    transport->RunDeferred();
    EXPECT_EQ(reports, (std::vector<std::string>{"error " + std::to_string(-EINVAL)}));
}

} // namespace
