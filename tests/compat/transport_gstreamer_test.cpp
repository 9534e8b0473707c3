/*
 * Plays complete RTSP sessions against the serve.py server, which streams real media, rather than
 * against canned replies. One parameterised test walks from OPTIONS to TEARDOWN for each mix of
 * transport and authentication, counting packets on both tracks in between. Two smaller tests
 * cover a wrong password and an unknown path. Every step waits for its reply before the next
 * begins, and the awaited number is the total since set-up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PacketCounter.h"
#include "tests/support/PeerProcess.h"
#include "RtspClientFixture.h"

namespace {

// One run of the session test. The auth string is both the server's --auth value and part of the
// test name.
struct Scenario {
    bool udp;
    char const* auth; // "none", "basic", "digest"
};

// Forms names such as "Udp_digest". gtest accepts only letters, digits and underscores here and
// needs each name to be unique, so a new auth value must respect that.
std::string name(Scenario const& s)
{
    return std::string(s.udp ? "Udp" : "Tcp") + "_" + s.auth;
}

// gtest finds this by argument lookup and prints the readable name instead of the raw bytes of the
// struct.
void PrintTo(Scenario const& s, std::ostream* os)
{
    *os << name(s);
}

// The user and password are fixed and the extra options are appended after them. The caller owns
// the process.
PeerProcess* startServer(std::vector<std::string> extra)
{
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TORVANE_SOURCE_DIR) + "/tools/rtspserver/serve.py",
                                     "--user",           "user",
                                     "--password",       "p@ss:w"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return new PeerProcess(argv);
}

// The fixture already supplies the gtest base class, so only the parameter interface is added.
class GStreamerPeerTest : public RtspClientFixture, public ::testing::WithParamInterface<Scenario> { };

} // namespace

TEST_P(GStreamerPeerTest, OptionsToTeardown)
{
    Scenario const s = GetParam();
    // The audio option gives the server a second track, hence the two subsessions checked below.
    std::unique_ptr<PeerProcess> server(startServer({"--auth", s.auth, "--audio", "pcmu"}));
    ASSERT_GT(server->port(), 0);
    makeClient(server->port(), "test", s.udp, "user", "p@ss:w");
    client->sendOptionsCommand(onResponse, &authenticator);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    ASSERT_EQ(responses()[0].code, 0) << responses()[0].text;
    EXPECT_NE(responses()[0].text.find("DESCRIBE"), std::string::npos);

    client->sendDescribeCommand(onResponse, &authenticator);
    ASSERT_TRUE(awaitResponses(2));
    ASSERT_EQ(responses()[1].code, 0) << responses()[1].text;
    session = transport::TransportMediaSession::createNew(*env, transport, responses()[1].text.c_str());
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->numSubsessions(), 2u);
    session->setSourceFactory(PacketCounter::factory);

    MediaSubsessionIterator it(*session);
    std::vector<MediaSubsession*> subs;
    while (MediaSubsession* sub = it.next())
        subs.push_back(sub);
    EXPECT_STREQ(subs[0]->mediumName(), "video");
    EXPECT_STREQ(subs[0]->codecName(), "H264");
    EXPECT_EQ(subs[0]->rtpTimestampFrequency(), 90000u);
    EXPECT_STRNE(subs[0]->fmtp_spropparametersets(), "");
    EXPECT_STREQ(subs[1]->mediumName(), "audio");
    EXPECT_STREQ(subs[1]->codecName(), "PCMU");
    EXPECT_EQ(subs[1]->rtpTimestampFrequency(), 8000u);

    // OPTIONS and DESCRIBE have been answered, so counting resumes at 2: the SETUPs bring it to 3
    // and 4, PLAY to 5.
    std::size_t expected = 2;
    for (MediaSubsession* sub : subs) {
        ASSERT_TRUE(sub->initiate());
        // Only UDP opens sockets for a track; over TCP the packets share the RTSP connection.
        EXPECT_EQ(sub->rtpGroupsock() != nullptr, s.udp);
        client->sendSetupCommand(*sub, onResponse, False, transport->IsStreamTcp());
        ASSERT_TRUE(awaitResponses(++expected));
        ASSERT_EQ(responses().back().code, 0) << responses().back().text;
        // Each track must be registered before PLAY starts the flow of packets.
        ASSERT_TRUE(static_cast<transport::TransportMediaSubsession*>(sub)->Register());
    }
    EXPECT_GT(client->sessionTimeoutParameter(), 0u);

    client->sendPlayCommand(*session, onResponse);
    ASSERT_TRUE(awaitResponses(++expected));
    ASSERT_EQ(responses().back().code, 0) << responses().back().text;
    auto* video = static_cast<PacketCounter*>(subs[0]->readSource());
    auto* audio = static_cast<PacketCounter*>(subs[1]->readSource());
    // Both tracks must deliver, which shows that packets reach the right source; on a timeout the
    // two counts are printed.
    ASSERT_TRUE(runUntil([&] { return video->packets >= 20 && audio->packets >= 5; }, 15000))
        << video->packets << " " << audio->packets;
    EXPECT_EQ(video->badPackets, 0u);
    EXPECT_TRUE(subs[0]->rtpInfo.seqNumKnown);

    // Keep-alives in the three forms the session driver sends.
    client->sendGetParameterCommand(*session, onResponse, nullptr);
    ASSERT_TRUE(awaitResponses(++expected));
    EXPECT_EQ(responses().back().code, 0);
    // An empty name and value make this a SET_PARAMETER that changes nothing and serves only as a
    // sign of life.
    client->sendSetParameterCommand(*session, onResponse, "", "");
    ASSERT_TRUE(awaitResponses(++expected));
    EXPECT_EQ(responses().back().code, 0) << responses().back().text;
    client->sendOptionsCommand(*session, onResponse);
    ASSERT_TRUE(awaitResponses(++expected));
    EXPECT_EQ(responses().back().code, 0);
    // A keep-alive nobody waits for is answered and dropped.
    client->sendGetParameterCommand(*session, nullptr, nullptr);

    client->sendTeardownCommand(*session, onResponse);
    // The request without a handler adds no response, so the total goes from 8 straight to 9.
    ASSERT_TRUE(awaitResponses(++expected));
    EXPECT_EQ(responses().back().code, 0) << responses().back().text;
    // gtest evaluates the streamed text only when the check fails, so errors[0] is not read while
    // the list is empty.
    EXPECT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].text;
}

INSTANTIATE_TEST_SUITE_P(Peers, GStreamerPeerTest,
                         ::testing::Values(Scenario{false, "none"}, Scenario{true, "none"}, Scenario{false, "basic"},
                                           Scenario{true, "basic"}, Scenario{false, "digest"},
                                           Scenario{true, "digest"}),
                         [](::testing::TestParamInfo<Scenario> const& info) { return name(info.param); });

using GStreamerAuthTest = RtspClientFixture;

TEST_F(GStreamerAuthTest, WrongPasswordGives401ToTheHandler)
{
    for (char const* auth : {"digest", "basic"}) {
        SCOPED_TRACE(auth);
        // Each scheme needs a new client and an empty response list, because index 0 is checked on
        // every pass.
        TearDown();
        SetUp();
        std::unique_ptr<PeerProcess> server(startServer({"--auth", auth}));
        makeClient(server->port(), "test", false, "user", "not-it");
        client->sendDescribeCommand(onResponse, &authenticator);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(awaitResponses(1));
        // The handler is called once, with the final refusal; the first challenge is not reported
        // separately.
        EXPECT_EQ(responses()[0].code, 401);
        EXPECT_EQ(responses()[0].text, "Unauthorized");
    }
}

TEST_F(GStreamerAuthTest, UnknownPathGives404)
{
    // No credentials are given to the client, so the path is the only thing left to fail.
    std::unique_ptr<PeerProcess> server(startServer({}));
    makeClient(server->port(), "nothing-here", false);
    client->sendDescribeCommand(onResponse);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(awaitResponses(1));
    EXPECT_EQ(responses()[0].code, 404);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].code, 404);
}
