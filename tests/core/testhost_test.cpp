// The plug-in's senders against the test host's packet function: the two sides define the
// host records independently, so a layout fault on either side shows here.

#include <gtest/gtest.h>

#include <string>

#include "core/HostCipher.h"
#include "core/ipPlugin.h"
#include "tools/testhost/TestHost.h"

namespace {

class SendersThroughTestHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Attach();
        ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    }
    void TearDown() override
    {
        ipPlugin::SetHostCallback(nullptr);
        EXPECT_TRUE(host.Problems().empty()) << host.Problems().front();
    }
    testhost::TestHost host;
};

} // namespace

TEST_F(SendersThroughTestHost, CipherRoundTrip)
{
    const std::string secret("s3cr%t\x01", 7);
    CipherResult enc = ipPlugin::Encrypt(secret);
    ASSERT_TRUE(enc.ok);
    EXPECT_NE(enc.text.find("TH"), std::string::npos);
    CipherResult dec = ipPlugin::Decrypt(enc.text);
    ASSERT_TRUE(dec.ok);
    EXPECT_EQ(dec.text, secret);
    // Nothing of the secret is logged.
    EXPECT_TRUE(host.LogLines().empty());
}

TEST_F(SendersThroughTestHost, CipherResizeAndErrorsAreLogged)
{
    host.ScriptCipherResults({900, 0});
    ASSERT_TRUE(ipPlugin::Encrypt("pw").ok);
    EXPECT_EQ(host.CountLogLines("Resizing encryption buffer: 900"), 1u);
    std::vector<testhost::Packet> packets = host.Packets();
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets.back().DataLength(), 900u);
    EXPECT_EQ(packets.back().Level(), 2u + 5u); // the output length the host wrote

    host.ClearPackets();
    host.ScriptCipherResults({-7});
    EXPECT_FALSE(ipPlugin::Decrypt("THxyz").ok);
    EXPECT_EQ(host.CountLogLines("decyrption error: -7"), 1u);
    for (const testhost::Packet& p : host.Packets()) {
        if (p.IsLogMessage()) {
            EXPECT_EQ(p.Level(), 75u);
        }
    }

    // Text the host did not encrypt: no passphrase after decryption.
    EXPECT_FALSE(ipPlugin::Decrypt(testhost::TestHost::HostCipherEncrypt("garbage")).ok);
    EXPECT_EQ(host.CountLogLines("decryption failure"), 1u);
}

TEST_F(SendersThroughTestHost, ThresholdQueryFiltersLogs)
{
    host.SetLogThreshold(60);
    ipPlugin::LogFiltered(50, "below %d", 50);
    ipPlugin::LogFiltered(75, "above %d", 75);
    EXPECT_EQ(host.LogLines(), std::vector<std::string>{"above 75"});
    ipPlugin::Log(LogInfo, "plain %s", "line");
    EXPECT_EQ(host.CountLogLines("plain line"), 1u);
}

// A long recording keeps flat memory: the observer sees every packet as it arrives, and without
// retained media only the other packets stay for Packets().
TEST(TestHostStreaming, TheObserverSeesEveryPacketAndMediaNeedNotBeKept)
{
    testhost::TestHost host;
    std::vector<std::pair<uint32_t, std::string>> seen;
    host.SetPacketObserver([&seen](const testhost::Packet& p) {
        seen.emplace_back(p.Type(), p.data);
        return false;
    });
    host.SetRetainMedia(false);
    host.Attach();
    ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    const std::string frame("\0\0\0\1frame", 9);
    const MediaAddress source = MakeMediaAddress(0x350000, 1, 0);
    ipPlugin::SendVideoPacket(frame.data(), uint32_t(frame.size()), source, 1700000000, 5, 0, 1, 0, 0, nullptr);
    ipPlugin::SendAudioPacket("ab", 2, MakeMediaAddress(0x350000, 1, kAudioChannelBase), 1700000000, 5, 0);
    ipPlugin::Log(LogInfo, "after the frames");
    ipPlugin::SetHostCallback(nullptr);

    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(1u, seen[0].first);
    EXPECT_EQ(frame, seen[0].second);
    EXPECT_EQ(2u, seen[1].first);
    const std::vector<testhost::Packet> kept = host.Packets();
    ASSERT_EQ(1u, kept.size());
    EXPECT_TRUE(kept[0].IsLogMessage());
    EXPECT_TRUE(host.Problems().empty());

    // Kept by default, as the tests that count frames expect.
    host.SetRetainMedia(true);
    host.ClearPackets();
    ipPlugin::SetHostCallback(reinterpret_cast<HostCallback>(testhost::TestHost::Callback()));
    ipPlugin::SendVideoPacket(frame.data(), uint32_t(frame.size()), source, 1700000000, 5, 0, 1, 0, 0, nullptr);
    ipPlugin::SetHostCallback(nullptr);
    EXPECT_EQ(1u, host.Packets().size());
}
