#include "network/AudioToDeviceChannel.h"

#include "ChannelHarness.h"
#include "StreamSim.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

using ipcam::CAudioToDeviceChannel;

namespace {

const char* const kAudioPath = "ISAPI/System/TwoWayAudio/channels/1/audioData";

const std::vector<std::string> kTalkbackHeaders = {
    "Accept: text/html",        "Expect:",
    "User-Agent: Audio client", "Connection: Keep-Alive",
    "Transfer-Encoding:",       "Content-Type: application/octet-stream"};

// Bytes that show any reordering, loss or change: every value, shifted by the buffer's number.
std::string Pattern(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = char((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
    return out;
}

ipcam::SCredentials Admin()
{
    ipcam::SCredentials c;
    c.userName = "admin";
    c.password = "secret";
    return c;
}

// The channel's own logic: a loop is registered (so the POST can be handed to the request executor),
// but libcurl never runs unless a test drives it; the test plays libcurl's reads itself.
class TalkbackLogicTest : public ::testing::Test {
protected:
    std::unique_ptr<CAudioToDeviceChannel> Make(uint32_t keepAliveMs = 10000)
    {
        ipcam::SEndpoint endpoint("127.0.0.1", 1, 1, 9);
        return std::make_unique<CAudioToDeviceChannel>(
            kAudioPath, endpoint, Admin(), 3, 2, kTalkbackHeaders, [this]() { OnIdle(); }, keepAliveMs, 0,
            loop.delayed);
    }

    virtual void OnIdle() { ++idles; }

    std::string Read(CAudioToDeviceChannel& channel, size_t space, size_t* result = nullptr)
    {
        std::vector<char> buffer(space + 1, '\x55');
        const size_t n = CAudioToDeviceChannel::OnReadData(buffer.data(), 1, space, &channel);
        if (result != nullptr)
            *result = n;
        EXPECT_EQ(buffer[space], '\x55') << "nothing written past the space offered";
        return n == CURL_READFUNC_PAUSE ? std::string("<pause>") : std::string(buffer.data(), n);
    }

    // Moves the test's clock and runs what became due (the idle task scheduled by a tick too).
    // Steps of 100 ms, as the processing loop runs the executor many times a second.
    void Advance(int64_t ms)
    {
        for (int64_t done = 0; done < ms; done += 100) {
            loop.delayed.AdvanceMs(ms - done < 100 ? ms - done : 100);
            loop.delayed.RunDue();
            loop.delayed.RunDue(); // tasks scheduled at 0 ms by the tasks just run
        }
    }

    harness::Loop loop;
    int idles = 0;
};

TEST_F(TalkbackLogicTest, ReadsHandOverWholeBuffersInOrderAndPauseWhenEmpty)
{
    auto channel = Make();
    EXPECT_EQ(channel->Url(), std::string("http://127.0.0.1:9/") + kAudioPath);
    EXPECT_EQ(channel->GetState(), CAudioToDeviceChannel::StateNew);
    EXPECT_EQ(Read(*channel, 250), "<pause>");
    EXPECT_EQ(channel->GetState(), CAudioToDeviceChannel::StatePaused);

    const std::string a = Pattern(100, 1), b = Pattern(100, 2), c = Pattern(100, 3);
    channel->Send(a.data(), 100);
    EXPECT_EQ(channel->GetState(), CAudioToDeviceChannel::StateSending);
    channel->Send(b.data(), 100);
    channel->Send(c.data(), 100);
    EXPECT_EQ(Read(*channel, 250), a + b) << "only whole buffers that fit";
    EXPECT_EQ(channel->QueuedBuffers(), 1u);
    EXPECT_EQ(Read(*channel, 250), c);
    EXPECT_EQ(Read(*channel, 250), "<pause>");

    // Nothing to send is no buffer (it would read as the end of the body).
    channel->Send(a.data(), 0);
    channel->Send(nullptr, 10);
    EXPECT_EQ(channel->QueuedBuffers(), 0u);
    EXPECT_EQ(channel->GetState(), CAudioToDeviceChannel::StatePaused);
    EXPECT_EQ(CAudioToDeviceChannel::OnSeek(channel.get(), 0, SEEK_SET), CURL_SEEKFUNC_OK);
}

TEST_F(TalkbackLogicTest, ABufferLargerThanOneReadGoesOutOverSeveralReads)
{
    auto channel = Make();
    const std::string small = Pattern(100, 4), big = Pattern(600, 5), after = Pattern(50, 6);
    channel->Send(small.data(), unsigned(small.size()));
    channel->Send(big.data(), unsigned(big.size()));
    channel->Send(after.data(), unsigned(after.size()));
    std::string out;
    std::vector<size_t> sizes;
    for (int i = 0; i < 10; ++i) {
        size_t n = 0;
        const std::string piece = Read(*channel, 250, &n);
        if (piece == "<pause>")
            break;
        ASSERT_GT(n, 0u) << "a read of 0 would end the upload";
        sizes.push_back(n);
        out += piece;
    }
    EXPECT_EQ(out, small + big + after);
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 250, 250, 150})) << "the big buffer alone is split";
    EXPECT_EQ(channel->GetState(), CAudioToDeviceChannel::StatePaused);
}

TEST_F(TalkbackLogicTest, ARequestSentAgainAfterAChallengeCarriesTheAudioTheDeviceHasNotTaken)
{
    auto channel = Make();
    const std::string a = Pattern(100, 1), big = Pattern(300, 2), c = Pattern(60, 3);
    channel->Send(a.data(), unsigned(a.size()));
    channel->Send(big.data(), unsigned(big.size()));
    EXPECT_EQ(Read(*channel, 250), a);
    EXPECT_EQ(Read(*channel, 250), big.substr(0, 250)) << "half of the big buffer is out";
    // The device answers the first request with a Digest challenge; libcurl sends it again from the
    // start of the body.
    channel->OnResponse("HTTP/1.1 401 Unauthorized\r\n", 28);
    EXPECT_EQ(CAudioToDeviceChannel::OnSeek(channel.get(), 0, SEEK_SET), CURL_SEEKFUNC_OK);
    channel->Send(c.data(), unsigned(c.size()));
    std::string resent;
    for (int i = 0; i < 10; ++i) {
        const std::string piece = Read(*channel, 250);
        if (piece == "<pause>")
            break;
        resent += piece;
    }
    EXPECT_TRUE(resent == a + big + c) << "the authenticated request lost audio: " << resent.size() << " bytes";

    // Accepted: from now on a rewind has nothing to send again.
    channel->OnResponse("HTTP/1.1 200 OK\r\n", 17);
    channel->Send(a.data(), unsigned(a.size()));
    EXPECT_EQ(Read(*channel, 250), a);
    EXPECT_EQ(CAudioToDeviceChannel::OnSeek(channel.get(), 0, SEEK_SET), CURL_SEEKFUNC_OK);
    EXPECT_EQ(Read(*channel, 250), "<pause>");
}

TEST_F(TalkbackLogicTest, KeepAliveCallsTheIdleCallbackOnlyAfterAWholeIntervalWithoutAudio)
{
    {
        // No audio at all: two intervals after construction (the first tick always reschedules).
        auto channel = Make();
        Advance(19999);
        EXPECT_EQ(idles, 0);
        Advance(1);
        EXPECT_EQ(idles, 1);
    }
    idles = 0;
    {
        // Audio read every second for a minute: never idle; then silence: idle one to two intervals on.
        auto channel = Make();
        const std::string audio = Pattern(160, 7);
        for (int second = 1; second <= 60; ++second) {
            Advance(1000);
            channel->Send(audio.data(), unsigned(audio.size()));
            EXPECT_EQ(Read(*channel, 4096), audio);
        }
        EXPECT_EQ(idles, 0);
        int waited = 0;
        while (idles == 0 && waited < 30000) {
            Advance(1000);
            waited += 1000;
        }
        EXPECT_EQ(idles, 1);
        EXPECT_GT(waited, 10000);
        EXPECT_LE(waited, 20000);
    }
    idles = 0;
    {
        // Audio that is queued but never read (the device does not take it) does not count.
        auto channel = Make();
        const std::string audio = Pattern(160, 8);
        for (int second = 1; second <= 20; ++second) {
            Advance(1000);
            channel->Send(audio.data(), unsigned(audio.size()));
        }
        EXPECT_EQ(idles, 1);
    }
}

TEST_F(TalkbackLogicTest, DestroyingCancelsTheKeepAliveExceptFromTheIdleCallbackAfterClearTimer)
{
    auto channel = Make();
    EXPECT_GT(channel->KeepAliveTimer(), 0);
    loop.delayed.GetStatistics();
    channel.reset();
    EXPECT_EQ(loop.delayed.GetStatistics().canceled, 1u);
    EXPECT_FALSE(loop.delayed.HasPending());

    std::unique_ptr<CAudioToDeviceChannel> own;
    ipcam::SEndpoint endpoint("127.0.0.1", 1, 1, 9);
    int closed = 0;
    own = std::make_unique<CAudioToDeviceChannel>(
        kAudioPath, endpoint, Admin(), 3, 2, kTalkbackHeaders,
        [&own, &closed]() {
            own->ClearTimer();
            own.reset();
            ++closed;
        },
        10000, 0, loop.delayed);
    loop.delayed.GetStatistics();
    Advance(20000);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(loop.delayed.GetStatistics().canceled, 0u) << "the running idle task is not cancelled";
    EXPECT_FALSE(loop.delayed.HasPending());
}

TEST_F(TalkbackLogicTest, AFailureDropsQueuedAndLaterAudio)
{
    auto channel = Make();
    const std::string audio = Pattern(320, 9);
    channel->Send(audio.data(), unsigned(audio.size()));
    channel->Send(audio.data(), unsigned(audio.size()));
    EXPECT_FALSE(channel->OnFailure(7, "", 1));
    EXPECT_TRUE(channel->IsFailed());
    EXPECT_EQ(channel->QueuedBuffers(), 0u);
    channel->Send(audio.data(), unsigned(audio.size()));
    EXPECT_EQ(channel->QueuedBuffers(), 0u);
    Advance(10000);
    EXPECT_EQ(idles, 0) << "the first tick still reschedules";
    Advance(10000);
    EXPECT_EQ(idles, 1) << "the owner learns of the failure through the idle callback";
}

TEST_F(TalkbackLogicTest, AFullExecutorMeansNoKeepAlive)
{
    loop.delayed.SetLimits(0, 0);
    auto channel = Make();
    EXPECT_EQ(channel->KeepAliveTimer(), -1);
    loop.delayed.SetLimits(0, 1024);
    Advance(60000);
    EXPECT_EQ(idles, 0);
}

TEST_F(TalkbackLogicTest, TheProcessWideExecutorCarriesTheDefaultKeepAlive)
{
    ipcam::IDelayedExecution& instance = ipcam::CDelayedExecutor::Instance();
    ASSERT_FALSE(instance.HasPending());
    ipcam::SEndpoint endpoint("127.0.0.1", 1, 1, 9);
    {
        CAudioToDeviceChannel stream(
            kAudioPath, endpoint, Admin(), 3, kTalkbackHeaders, []() {}, 10000, 0);
        EXPECT_TRUE(instance.HasPending());
        EXPECT_FALSE(loop.delayed.HasPending());
    }
    EXPECT_FALSE(instance.HasPending());
}

// ---- against the device simulator's raw upload sink ----

class TalkbackUploadTest : public ::testing::Test {
protected:
    std::unique_ptr<CAudioToDeviceChannel> Make(const char* path, uint32_t variant)
    {
        ipcam::SEndpoint endpoint("127.0.0.1", 1, 1, uint16_t(sim.HttpPort()));
        return std::make_unique<CAudioToDeviceChannel>(
            path, endpoint, Admin(), 3, variant, kTalkbackHeaders, [this]() { ++idles; }, 10000, 0, loop.delayed);
    }

    std::string Received(size_t index = 0)
    {
        auto requests = streamsim::Sink(sim, "talk");
        return index < requests.size() ? requests[index].data : std::string();
    }

    bool WaitReceived(size_t size)
    {
        for (int i = 0; i < 300; ++i) {
            if (Received().size() >= size)
                return true;
            loop.RunFor(20);
        }
        return false;
    }

    devicesim::Simulator sim;
    harness::Loop loop;
    int idles = 0;
};

TEST_F(TalkbackUploadTest, BytesReachTheDeviceUnchangedAndInOrder)
{
    struct Case {
        uint32_t variant;
        const char* auth;
    } cases[] = {{2, "none"}, {0, "none"}, {2, "digest"}};
    for (const Case& c : cases) {
        const uint32_t variant = c.variant;
        SCOPED_TRACE(std::string("variant ") + std::to_string(variant) + ", auth " + c.auth);
        sim.Reset();
        // With Digest the first POST meets a challenge; the next audio resumes it and the body goes on
        // in the authenticated request.
        sim.Config(std::string("{\"auth\": \"") + c.auth + "\"}");
        sim.Rules(std::string("[{\"method\": \"POST\", \"path\": \"/") + kAudioPath +
                  "\", \"action\": \"sink\", \"sink\": \"talk\"}]");
        idles = 0;
        auto channel = Make(kAudioPath, variant);
        loop.RunFor(50);
        EXPECT_EQ(channel->GetState(), CAudioToDeviceChannel::StatePaused) << "waits for audio";

        // Host buffers of many sizes, one far beyond libcurl's upload buffer, with pauses between.
        const size_t sizes[] = {1, 160, 320, 1000, 200000, 7, 4096, 65536, 65537, 80};
        std::string sent;
        unsigned seed = 0;
        for (size_t size : sizes) {
            const std::string buffer = Pattern(size, ++seed);
            channel->Send(buffer.data(), unsigned(buffer.size()));
            sent += buffer;
            if (seed % 3 == 0) {
                // Let it drain: the upload pauses, and the next buffer must resume it.
                ASSERT_TRUE(WaitReceived(sent.size())) << Received().size() << " of " << sent.size();
                loop.RunFor(20);
                EXPECT_EQ(channel->GetState(), CAudioToDeviceChannel::StatePaused);
            }
            loop.delayed.AdvanceMs(1000); // a second of audio on the test's clock
            loop.Pass();
        }
        ASSERT_TRUE(WaitReceived(sent.size())) << Received().size() << " of " << sent.size();
        const std::string got = Received();
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "the device got other bytes than were sent";
        EXPECT_EQ(idles, 0) << "audio kept arriving";
        EXPECT_FALSE(channel->IsFailed());

        // One POST, carrying exactly the talk-back header lines: no length, no chunking, no Expect.
        auto requests = streamsim::Sink(sim, "talk");
        ASSERT_EQ(requests.size(), 1u);
        const std::vector<std::string>& h = requests[0].headers;
        auto has = [&h](const std::string& line) {
            for (const std::string& x : h)
                if (x == line)
                    return true;
            return false;
        };
        auto named = [&h](const std::string& name) {
            for (const std::string& x : h)
                if (strncasecmp(x.c_str(), name.c_str(), name.size()) == 0)
                    return true;
            return false;
        };
        EXPECT_TRUE(has("Accept: text/html"));
        EXPECT_TRUE(has("User-Agent: Audio client"));
        EXPECT_TRUE(has("Connection: Keep-Alive"));
        EXPECT_TRUE(has("Content-Type: application/octet-stream"));
        EXPECT_FALSE(named("Expect:"));
        EXPECT_FALSE(named("Transfer-Encoding:"));
        EXPECT_FALSE(named("Content-Length:"));
        auto log = sim.Log();
        ASSERT_EQ(log.size(), std::string(c.auth) == "none" ? 1u : 2u);
        EXPECT_EQ(log.back().method, "POST");
        EXPECT_EQ(log.back().path, std::string("/") + kAudioPath);
        EXPECT_EQ(log.back().status, 200);

        // Silence: the owner hears of it between one and two intervals later.
        for (int i = 0; i < 20 && idles == 0; ++i) {
            loop.delayed.AdvanceMs(1000);
            loop.Pass();
            loop.Pass();
        }
        EXPECT_EQ(idles, 1);
        channel.reset();
        ASSERT_TRUE(loop.RunUntil([&]() {
            return !streamsim::Sink(sim, "talk").empty() && streamsim::Sink(sim, "talk")[0].done;
        })) << "deleting the channel ends the upload";
    }
}

TEST_F(TalkbackUploadTest, ARefusedUploadDropsTheAudioAndEndsInTheIdleCallback)
{
    // No rule for the path: the device answers 404 at once, while the upload waits for audio.
    auto channel = Make("ISAPI/System/TwoWayAudio/channels/9/audioData", 2);
    ASSERT_TRUE(loop.RunUntil([&]() {
        auto log = sim.Log();
        return !log.empty() && log[0].status == 404;
    }));
    loop.RunFor(50);
    // libcurl finishes a refused upload only once it is no longer paused: the next audio resumes it,
    // and the refusal then drops that audio too.
    const std::string audio = Pattern(320, 1);
    channel->Send(audio.data(), unsigned(audio.size()));
    ASSERT_TRUE(loop.RunUntil([&]() { return channel->IsFailed(); }));
    EXPECT_EQ(channel->QueuedBuffers(), 0u);
    channel->Send(audio.data(), unsigned(audio.size()));
    EXPECT_EQ(channel->QueuedBuffers(), 0u);
    for (int i = 0; i < 25 && idles == 0; ++i) {
        loop.delayed.AdvanceMs(1000);
        loop.Pass();
        loop.Pass();
    }
    EXPECT_EQ(idles, 1);
}

} // namespace
