/*
 * Pins down the byte-level behaviour of the RTSP parser and request builder, the de-interleaver
 * that separates RTSP text from '$' frames, the option string and the stream address. The parser
 * tests go from text to a result, a message and a count of consumed bytes. The de-interleaver
 * tests build streams with frame(), push them through run() and look at what was collected. In
 * both, the consumed count matters as much as the content, since a caller uses it to find where
 * the next piece starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContentStreamUri.h"
#include "Options.h"
#include "RtpDeInterleave.h"
#include "RtspMessage.h"

using namespace transport;

namespace {

RtspParseResult parse(std::string const& text, RtspMessage& msg, std::size_t& consumed)
{
    return ParseRtspMessage(reinterpret_cast<uint8_t const*>(text.data()), text.size(), msg, consumed);
}

} // namespace

TEST(RtspMessageParse, Table)
{
    // status, cseq and bodySize are compared only for Complete; in the other rows they are
    // fillers. For a complete message, cseq -1 stands for a header that is absent or not a number,
    // and status 0 for a request.
    struct Case {
        char const* name;
        std::string text;
        RtspParseResult result;
        int status;
        long cseq;
        std::size_t bodySize;
    };
    std::string const ok = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12;timeout=30\r\n\r\n";
    // Incomplete means that more bytes could still finish the message, as with 3 of 10 body bytes
    // present. Invalid means that waiting cannot help: a huge or negative length must land here,
    // or a caller would go on buffering for a body that never becomes whole.
    Case const cases[] = {
        {"plain", ok, RtspParseResult::Complete, 200, 3, 0},
        {"lf only", "RTSP/1.0 404 Not Found\nCSeq: 9\n\n", RtspParseResult::Complete, 404, 9, 0},
        {"body", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nv=0\r\n", RtspParseResult::Complete, 200, 2,
         5},
        {"body pending", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\nv=0", RtspParseResult::Incomplete, 0,
         -1, 0},
        {"header pending", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n", RtspParseResult::Incomplete, 0, -1, 0},
        {"start pending", "RTS", RtspParseResult::Incomplete, 0, -1, 0},
        {"no cseq", "RTSP/1.0 200 OK\r\n\r\n", RtspParseResult::Complete, 200, -1, 0},
        {"bad cseq", "RTSP/1.0 200 OK\r\nCSeq: x\r\n\r\n", RtspParseResult::Complete, 200, -1, 0},
        {"no reason", "RTSP/1.0 461\r\nCSeq: 4\r\n\r\n", RtspParseResult::Complete, 461, 4, 0},
        {"bad status", "RTSP/1.0 2x0 OK\r\n\r\n", RtspParseResult::Invalid, 0, -1, 0},
        {"http", "HTTP/1.1 200 OK\r\n\r\n", RtspParseResult::Invalid, 0, -1, 0},
        {"negative length", "RTSP/1.0 200 OK\r\nContent-Length: -4\r\n\r\n", RtspParseResult::Invalid, 0, -1, 0},
        {"huge length", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", RtspParseResult::Invalid, 0, -1, 0},
        {"request", "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n", RtspParseResult::Complete, 0, 7, 0},
        {"lower method", "options * RTSP/1.0\r\n\r\n", RtspParseResult::Invalid, 0, -1, 0},
    };
    for (auto const& c : cases) {
        RtspMessage msg;
        std::size_t consumed = 0;
        EXPECT_EQ(parse(c.text, msg, consumed), c.result) << c.name;
        if (c.result != RtspParseResult::Complete)
            continue;
        EXPECT_EQ(msg.statusCode, c.status) << c.name;
        EXPECT_EQ(msg.CSeq(), c.cseq) << c.name;
        EXPECT_EQ(msg.body.size(), c.bodySize) << c.name;
        // Each complete row holds one message and nothing after it, so the parser must consume the
        // text to its last byte, body included.
        EXPECT_EQ(consumed, c.text.size()) << c.name;
    }
}

TEST(RtspMessageParse, HeadersAndFolding)
{
    RtspMessage msg;
    std::size_t consumed;
    // Covers four rules at once: a line starting with a space continues the header before it,
    // joined by one space; header names match whatever their case; repeated headers are kept in
    // order; and a line without a colon is passed over without failing the message.
    std::string text =
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"a\",\r\n nonce=\"b\"\r\n"
        "www-authenticate: Basic realm=\"a\"\r\nnot a header\r\n\r\nextra";
    ASSERT_EQ(parse(text, msg, consumed), RtspParseResult::Complete);
    // The 5 bytes of "extra" belong to whatever comes next and must stay unconsumed.
    EXPECT_EQ(consumed, text.size() - 5);
    EXPECT_EQ(msg.reason, "Unauthorized");
    auto challenges = msg.Headers("WWW-Authenticate");
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_EQ(*challenges[0], "Digest realm=\"a\", nonce=\"b\"");
    EXPECT_EQ(msg.Header("Missing"), nullptr);
}

TEST(RtspMessageParse, BoundsOnHostileHeaders)
{
    RtspMessage msg;
    std::size_t consumed;
    std::string many = "RTSP/1.0 200 OK\r\n";
    // These 200 headers come to only about 1,900 bytes, yet the message is refused.
    for (int i = 0; i < 200; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    EXPECT_EQ(parse(many, msg, consumed), RtspParseResult::Invalid);

    // Neither this header nor the first line below ever ends. Once past the limit they must be
    // Invalid rather than Incomplete, otherwise a peer could make the caller buffer without end.
    std::string endless = "RTSP/1.0 200 OK\r\nX: " + std::string(RtspLimits::kMaxHeaderBytes, 'a');
    EXPECT_EQ(parse(endless, msg, consumed), RtspParseResult::Invalid);

    std::string longFirst(RtspLimits::kMaxFirstLine + 10, 'A');
    EXPECT_EQ(parse(longFirst, msg, consumed), RtspParseResult::Invalid);
}

TEST(RtspMessageBuild, RequestsCannotBeSplitByPeerText)
{
    std::string text =
        BuildRtspRequest("SETUP", "rtsp://h/track 1\r\nX: y", 5,
                         {{"Session", "abc\r\nInjected: 1"}, {"Transport", "RTP/AVP/TCP;interleaved=0-1"}});
    // The two places are treated differently. In the URL, the space, CR and LF are
    // percent-encoded; in a header value, CR and LF are dropped, so "Injected: 1" stays part of
    // the Session value and does not become a header of its own.
    EXPECT_EQ(text, "SETUP rtsp://h/track%201%0D%0AX:%20y RTSP/1.0\r\nCSeq: 5\r\nSession: abcInjected: 1\r\n"
                    "Transport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
    std::string withBody = BuildRtspRequest("SET_PARAMETER", "rtsp://h/", 6, {}, "a: b\r\n");
    // The builder adds the length itself: "a: b" plus CR LF is 6 bytes. Parsing the result back
    // shows that both sides agree on it.
    EXPECT_NE(withBody.find("Content-Length: 6\r\n\r\na: b\r\n"), std::string::npos);
    RtspMessage msg;
    std::size_t consumed;
    ASSERT_EQ(parse(withBody, msg, consumed), RtspParseResult::Complete);
    EXPECT_EQ(msg.method, "SET_PARAMETER");
    EXPECT_EQ(msg.body, "a: b\r\n");
}

namespace {

struct Collected {
    std::vector<std::string> texts;
    std::vector<std::pair<int, std::string>> rtp, rtcp;
};

// Returns how many bytes were consumed; whatever lies beyond must be put in front of the next
// input. The payloads are copied into out, so they outlive the stream. The RTCP callback comes
// before the RTP one in the argument list, and both have the same signature, so the compiler would
// not notice a swap.
std::size_t run(std::string& stream, Collected& out)
{
    auto* begin = reinterpret_cast<uint8_t*>(&stream[0]);
    uint8_t* rest = RtpDeInterleave(
        begin, begin + stream.size(),
        [&](uint8_t* d, unsigned s) { out.texts.emplace_back(reinterpret_cast<char*>(d), s); },
        [&](uint8_t c, uint8_t* d, unsigned s) {
            out.rtcp.emplace_back(c, std::string(reinterpret_cast<char*>(d), s));
        },
        [&](uint8_t c, uint8_t* d, unsigned s) {
            out.rtp.emplace_back(c, std::string(reinterpret_cast<char*>(d), s));
        });
    return static_cast<std::size_t>(rest - begin);
}

// Builds '$', the channel, a 16-bit length with the high byte first, then the payload. A payload
// of 300 bytes gives the length bytes 0x01 and 0x2C. The payload must stay below 65536 bytes for
// the length to fit.
std::string frame(uint8_t channel, std::string const& payload)
{
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    return f + payload;
}

} // namespace

TEST(RtpDeInterleaveTest, MessagesAndFramesInOrder)
{
    std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 4\r\n\r\n$abc";
    // Even channels arrive as RTP and odd ones as RTCP, hence two RTP frames from channels 0 and 2
    // and one RTCP frame from channel 1. The 300-byte frame needs both length bytes.
    std::string stream = frame(0, "rtp-1") + reply + frame(1, "rtcp") + frame(2, std::string(300, 'v'));
    Collected out;
    EXPECT_EQ(run(stream, out), stream.size());
    ASSERT_EQ(out.texts.size(), 1u);
    EXPECT_EQ(out.texts[0], reply); // the '$' in the body stays in the body
    ASSERT_EQ(out.rtp.size(), 2u);
    EXPECT_EQ(out.rtp[0], std::make_pair(0, std::string("rtp-1")));
    EXPECT_EQ(out.rtp[1].second.size(), 300u);
    ASSERT_EQ(out.rtcp.size(), 1u);
    EXPECT_EQ(out.rtcp[0].first, 1);
}

TEST(RtpDeInterleaveTest, IncompletePiecesWaitAtEveryCut)
{
    std::string whole = frame(0, "0123456789") + "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + frame(1, "xy");
    // Both ends are included, so one of the two runs also gets an empty first half or nothing new.
    // With cut 5, the first run sees the 4 header bytes and one digit of ten, and the frame can
    // only come out of the second run.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        std::string first = whole.substr(0, cut);
        // One collector serves both runs, so a count of 1 rules out a piece that was lost at the
        // cut as well as one delivered twice.
        Collected out;
        std::size_t consumed = run(first, out);
        std::string rest = first.substr(consumed) + whole.substr(cut);
        run(rest, out);
        EXPECT_EQ(out.rtp.size(), 1u) << cut;
        EXPECT_EQ(out.texts.size(), 1u) << cut;
        EXPECT_EQ(out.rtcp.size(), 1u) << cut;
    }
}

TEST(RtpDeInterleaveTest, ResynchronisesOnGarbage)
{
    std::string stream = std::string("\x01\x02junk\xff", 7) + "NOT A LINE\r\n" + frame(0, "ok") +
                         "garbage RTSP/1.0 200 OK" + "\r\n" + "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    Collected out;
    EXPECT_EQ(run(stream, out), stream.size());
    ASSERT_EQ(out.rtp.size(), 1u);
    EXPECT_EQ(out.rtp[0].second, "ok");
    ASSERT_EQ(out.texts.size(), 1u);
    // rfind at position 0 is a starts-with test: the text must begin at a status line, not at the
    // garbage in front of it.
    EXPECT_EQ(out.texts[0].rfind("RTSP/1.0 200 OK", 0), 0u);
}

TEST(OptionsTest, ParseUpsertFind)
{
    Options options("IP=V4,Protocol=tcp,RBuffSize=50000,broken,=x");
    std::pair<std::string, std::string> pair;
    EXPECT_TRUE(options.Find("Protocol", pair));
    EXPECT_EQ(pair.second, "tcp");
    EXPECT_FALSE(options.Find("protocol", pair));
    EXPECT_FALSE(options.Find("broken", pair));
    options.Upsert("Protocol", "udp");
    options.Upsert("user_agent", "agent, with comma");
    EXPECT_EQ(options.Get("Protocol"), "udp");
    EXPECT_EQ(options.Get("user_agent"), "agent, with comma");
    EXPECT_EQ(options.Get("missing", "dflt"), "dflt");
    // IP, Protocol, RBuffSize and user_agent. "broken" has no '=' and "=x" has no key, so neither
    // was stored, and the second Protocol replaced the first. Upsert takes its value whole: the
    // comma splits entries only in the constructor's string.
    EXPECT_EQ(options.Size(), 4u);
}

TEST(ContentStreamUriTest, ParseAndBuild)
{
    ContentStreamUri uri;
    ASSERT_EQ(uri.ParseStreamAddress("rtsp://admin:p%3Ass@[::1]:8554/live/main"), 0);
    EXPECT_EQ(uri.host, "::1");
    EXPECT_EQ(uri.password, "p:ss");
    EXPECT_EQ(uri.PortNumber(), 8554);
    EXPECT_EQ(uri.BuildUriString(), "rtsp://[::1]:8554/live/main"); // credentials never in the URL
    // The same object is parsed again: the 8554 of the former address must not survive, so the
    // port falls back to 554. A port number above 65535, as set below, falls back in the same way.
    ASSERT_EQ(uri.ParseStreamAddress("rtsp://cam"), 0);
    EXPECT_EQ(uri.PortNumber(), 554);
    uri.port = "99999";
    EXPECT_EQ(uri.PortNumber(), 554);
    EXPECT_NE(uri.ParseStreamAddress("rtsp://"), 0);
    EXPECT_EQ(PercentEncode("a b@c"), "a%20b%40c");
    // An escape cut short, here "%4", is kept as it stands.
    EXPECT_EQ(PercentDecode("a%20b%4"), "a b%4");
}

// A refused body leaves the head, so the reply can still fail the request it answers; a head that
// was never complete leaves nothing.
TEST(RtspMessageParse, ARefusedBodyLeavesItsHead)
{
    struct Case {
        char const* name;
        std::string text;
        bool head;
        char const* why;
    } const cases[] = {
        {"huge", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 262145\r\n\r\nv=0", true, "above the limit of 262144"},
        {"beyond 64 bits", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 99999999999999999999999\r\n\r\n", true,
         "above the limit"},
        {"negative", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: -4\r\n\r\n", true, "bad Content-Length"},
        {"not a number", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: many\r\n\r\n", true, "bad Content-Length"},
        {"head too large", "RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false, "too large"},
    };
    for (auto const& c : cases) {
        RtspMessage msg;
        // Starts at a value other than 0, so that the check for 0 below proves the parser wrote
        // it.
        std::size_t consumed = 99;
        std::string why;
        EXPECT_EQ(ParseRtspMessage(reinterpret_cast<uint8_t const*>(c.text.data()), c.text.size(), msg, consumed, &why),
                  RtspParseResult::Invalid)
            << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        if (!c.head) {
            EXPECT_EQ(consumed, 0u) << c.name;
            continue;
        }
        // Consumption stops right after the blank line. In the "huge" row the "v=0" that follows
        // is therefore left in the input, although it was sent as body.
        EXPECT_EQ(consumed, c.text.find("\r\n\r\n") + 4) << c.name;
        EXPECT_EQ(msg.CSeq(), 3) << c.name;
        EXPECT_TRUE(msg.body.empty()) << c.name;
    }
    // The framer hands such a head on at once, and goes on with what follows it.
    std::string stream = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5000000\r\n\r\n" + frame(0, "rtp");
    Collected out;
    EXPECT_EQ(run(stream, out), stream.size());
    ASSERT_EQ(out.texts.size(), 1u);
    EXPECT_EQ(out.texts[0], "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5000000\r\n\r\n");
    EXPECT_EQ(out.rtp.size(), 1u);
}
