// The talk-back output: the session's open and close requests, audio carried to the device's
// simulator once the session is open, the idle close, devices without two-way audio, and the host's
// configuration and description of output 8.

#include "device/AudioOut.h"

#include "network/AudioToDeviceChannel.h"
#include "tests/network/ChannelHarness.h"
#include "tests/network/StreamSim.h"
#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <vector>

namespace {

// The tests drive an AudioOut through its session: the first audio sends an open request, SetOpen
// or Close stands in for the device's answer, audio then flows through one upload, and silence or
// Close ends it. The TalkBack fixture supplies a recorded device for the PUT requests and a manual
// clock for the timers, while the session test adds a simulator that receives the real upload.
// Requests empties the record on each call, so a check sees just what was sent since the one
// before. The remaining tests cover the output's configuration, its XML description, its address
// and its upload headers.
const char* const kOpen = "ISAPI/System/TwoWayAudio/channels/1/open";
const char* const kData = "ISAPI/System/TwoWayAudio/channels/1/audioData";
const char* const kClose = "ISAPI/System/TwoWayAudio/channels/1/close";

ipcam::SCredentials Admin()
{
    ipcam::SCredentials c;
    c.userName = "admin";
    c.password = "secret";
    return c;
}

// The bytes follow from position and seed, so lost, repeated or reordered buffers show up in a
// comparison. Seed 0 starts 0, 13, 26 and seed 7 starts 49, 62, 75.
std::string Tone(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = char((i * 13 + seed * 7) & 0xFF);
    return out;
}

class TalkBack : public ::testing::Test {
protected:
    TalkBack()
        : endpoint("127.0.0.1", 1, 1, 9)
    {
    }

    void UseIsapi() { device.UseProtocol(hik::ApiModeIsapi, hik::DeviceTypeIPCamera, hik::ProbeFound); }
    void UseLegacy() { device.UseProtocol(hik::ApiModeLegacy, hik::DeviceTypeIPCamera, hik::ProbeNothing); }

    // The endpoint is read at each call, so a test that wants a listening peer must replace the
    // member before it sends audio.
    void Send(hik::AudioOut& out, const std::string& bytes)
    {
        out.Send(bytes.data(), uint32_t(bytes.size()), Admin(), 3, endpoint);
    }

    // Moves the test's clock in steps, as the processing loop runs the executor many times a second.
    void Advance(int64_t ms)
    {
        // The time is rounded up to whole steps of 500 ms: 9000 ms takes 18 steps. One big jump
        // would run the timers only once, and a timer that rearms itself would not get its later
        // turns.
        for (int64_t done = 0; done < ms; done += 500) {
            loop.delayed.AdvanceMs(500);
            loop.Pass(0);
            loop.Pass(0);
        }
    }

    // Returns the requests recorded since the last call and clears them, so a test also calls it
    // just to discard earlier ones. It checks on the way that none of them has a body.
    std::vector<std::string> Requests()
    {
        std::vector<std::string> out = device.Lines();
        for (const SRecordedRequest& r : device.requests)
            EXPECT_TRUE(r.body.empty()) << r.path << " carries a body";
        device.requests.clear();
        return out;
    }

    // Members are destroyed in reverse order, so the loop outlives the device. An AudioOut is a
    // local of its test and is gone before both, which it needs because it holds a pointer to the
    // loop's delayed executor.
    harness::Loop loop;
    deviceharness::Device device;
    ipcam::SEndpoint endpoint;
};

using Lines = std::vector<std::string>;

TEST_F(TalkBack, TheFirstAudioOpensTheSessionAndAudioBeforeTheReplyWaitsForIt)
{
    UseIsapi();
    hik::AudioOut out(device.device.get(), &loop.delayed);
    EXPECT_EQ(out.GetState(), hik::AudioOut::StateIdle);
    Send(out, Tone(320, 1));
    EXPECT_TRUE(out.IsOpening());
    EXPECT_EQ(Requests(), Lines{std::string("PUT ") + kOpen});
    // More audio during the opening must not repeat the open request, so the record stays empty.
    Send(out, Tone(320, 2));
    Send(out, Tone(320, 3));
    EXPECT_EQ(Requests(), Lines{});
    EXPECT_EQ(out.GetUpload(), nullptr) << "nothing is uploaded before the device gave a session";

    // The device refused the session: closed at once, and the next audio tries again.
    out.Close(false);
    EXPECT_EQ(out.GetState(), hik::AudioOut::StateIdle);
    EXPECT_EQ(Requests(), Lines{std::string("PUT ") + kClose});
    Send(out, Tone(320, 4));
    EXPECT_EQ(Requests(), Lines{std::string("PUT ") + kOpen});
}

TEST_F(TalkBack, AnOpenThatGotNoAnswerIsSentAgainByTheNextAudioAtMostEveryFewSeconds)
{
    UseIsapi();
    hik::AudioOut out(device.device.get(), &loop.delayed);
    Send(out, Tone(160, 1));
    // This takes the first open out of the record, so the count below holds only the repeats.
    EXPECT_EQ(Requests(), Lines{std::string("PUT ") + kOpen});
    // The open failed (a 500 reaches no reply handler): the output would wait for ever. The host's
    // audio keeps coming, 20 buffers a second.
    size_t opens = 0;
    // The clock moves 200 times by 50 ms. Two repeats in those 10 s fit an interval of more than
    // about 3.3 s and at most 5 s; an open for each buffer would give 200.
    for (int i = 0; i < 200; ++i) { // 10 s
        loop.delayed.AdvanceMs(50);
        Send(out, Tone(160, unsigned(i)));
        opens += Requests().size();
    }
    EXPECT_EQ(opens, 2u) << "one open again every " << hik::AudioOut::kReopenMs << " ms";
    EXPECT_TRUE(out.IsOpening());
    EXPECT_EQ(out.GetUpload(), nullptr);
}

TEST_F(TalkBack, EmptyBuffersOpenNothing)
{
    UseIsapi();
    hik::AudioOut out(device.device.get(), &loop.delayed);
    // The null pointer comes with a size and the zero size with a valid pointer, so each condition
    // is tested without the other.
    out.Send(nullptr, 100, Admin(), 3, endpoint);
    out.Send("x", 0, Admin(), 3, endpoint);
    EXPECT_EQ(out.GetState(), hik::AudioOut::StateIdle);
    EXPECT_EQ(Requests(), Lines{});
}

TEST_F(TalkBack, AnOpenSessionCarriesTheAudioToTheDeviceAndClosesWhenTheHostFallsSilent)
{
    devicesim::Simulator sim;
    // The simulator stores the body of a POST to the audio path under the name talk. The rule
    // needs the leading slash that the path constant lacks.
    sim.Rules(std::string("[{\"method\": \"POST\", \"path\": \"/") + kData +
              "\", \"action\": \"sink\", \"sink\": \"talk\"}]");
    endpoint = ipcam::SEndpoint("127.0.0.1", 1, 1, uint16_t(sim.HttpPort()));
    UseIsapi();
    hik::AudioOut out(device.device.get(), &loop.delayed);

    Send(out, Tone(160, 0)); // opens
    Send(out, Tone(160, 7)); // kept until the session is open
    // No reply handler runs in this test, so the session is declared open by hand.
    out.SetOpen();           // the device's reply named a session
    // Discards the open request, so that the later check for an empty record covers the open
    // session alone.
    Requests();

    // The two buffers sent before the session was open must lead the stream. With the five that
    // follow, of 160 to 800 bytes, the device should get 320 + 2400 = 2720 bytes.
    std::string sent = Tone(160, 0) + Tone(160, 7);
    for (unsigned i = 1; i <= 5; ++i) {
        const std::string buffer = Tone(160 * i, i);
        Send(out, buffer);
        sent += buffer;
        loop.delayed.AdvanceMs(200);
        loop.Pass();
    }
    ASSERT_NE(out.GetUpload(), nullptr);
    EXPECT_EQ(out.GetUpload()->Url(), "http://127.0.0.1:" + std::to_string(sim.HttpPort()) + "/" + kData);
    // The wait ends at the expected size or above it, so surplus bytes are not hidden: the
    // comparison that follows would fail on them.
    ASSERT_TRUE(loop.RunUntil([&] {
        auto requests = streamsim::Sink(sim, "talk");
        return !requests.empty() && requests[0].data.size() >= sent.size();
    }));
    auto requests = streamsim::Sink(sim, "talk");
    ASSERT_EQ(requests.size(), 1u) << "one upload for the whole session";
    EXPECT_TRUE(requests[0].data == sent) << "the device got other bytes than the host sent (none lost while opening)";
    bool agent = false;
    for (const std::string& h : requests[0].headers)
        agent = agent || h == "User-Agent: Audio client";
    EXPECT_TRUE(agent);
    EXPECT_EQ(Requests(), Lines{}) << "audio of an open session needs no request of the device list";

    // Silence: the session closes between one and two keep-alive intervals later.
    Advance(9000);
    // The last buffer was followed by a 200 ms step, so the host has now been silent for 9.2 s and
    // the upload must still exist.
    EXPECT_NE(out.GetUpload(), nullptr);
    // This brings the silence to 20.7 s, by which time the idle close must have run.
    Advance(11500);
    EXPECT_EQ(out.GetUpload(), nullptr);
    EXPECT_EQ(out.GetState(), hik::AudioOut::StateIdle);
    EXPECT_EQ(Requests(), Lines{std::string("PUT ") + kClose});
    // Dropping the upload on this side is not enough; the simulator must also see the request
    // finish.
    ASSERT_TRUE(loop.RunUntil([&] { return streamsim::Sink(sim, "talk")[0].done; })) << "the upload ended";

    // More audio opens a new session.
    Send(out, Tone(160, 9));
    EXPECT_EQ(Requests(), Lines{std::string("PUT ") + kOpen});
}

TEST_F(TalkBack, DestroyingAnOpenOutputCancelsItsIdleClose)
{
    UseIsapi();
    {
        // The inner scope destroys the output while its session is open. The destructor sends no
        // close itself, as the check after the scope would catch that too.
        hik::AudioOut out(device.device.get(), &loop.delayed);
        Send(out, Tone(160, 0));
        out.SetOpen();
        Send(out, Tone(160, 1));
        ASSERT_NE(out.GetUpload(), nullptr);
        Requests();
    }
    // 25 s is longer than the silence that closes a living output in the test before, so a timer
    // left behind would have fired and used a destroyed object.
    Advance(25000);
    EXPECT_EQ(Requests(), Lines{}) << "no close from an output that is gone";
}

TEST_F(TalkBack, ALegacyDeviceGetsNoRequestAndOneLogLine)
{
    UseLegacy();
    hik::AudioOut out(device.device.get(), &loop.delayed);
    // Many buffers are sent because the warning must appear once per output and not once per
    // buffer.
    for (int i = 0; i < 50; ++i)
        Send(out, Tone(160, i));
    out.SetOpen(); // even a stray session id opens no upload to an absent path
    Send(out, Tone(160, 99));
    // Closing is silent as well: no close request goes to a device that was never asked to open.
    out.Close(false);
    EXPECT_EQ(out.GetUpload(), nullptr);
    EXPECT_EQ(Requests(), Lines{});
    const std::vector<std::string> warnings = deviceharness::LogLines(LogWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "(10.1.2.3) - Talk-back audio dropped: the device's API has no two-way audio");
}

TEST_F(TalkBack, AnUnidentifiedDeviceGetsNoRequest)
{
    // The peer is built by hand because its protocol must be null. Its put callback writes to the
    // fixture's record, so Requests would show a request that slipped through.
    hik::AudioOut::Peer peer;
    peer.protocol = []() -> hik::IHikProtocol* { return nullptr; };
    peer.put = [this](const char* path, std::string&) { device.requests.push_back({"PUT", path, ""}); };
    peer.logName = [] { return std::string("(camera)"); };
    hik::AudioOut out(peer, &loop.delayed);
    Send(out, Tone(160, 1));
    Send(out, Tone(160, 2));
    EXPECT_EQ(out.GetState(), hik::AudioOut::StateIdle);
    EXPECT_EQ(Requests(), Lines{});
    EXPECT_EQ(deviceharness::LogLines(LogWarning),
              Lines{"(camera) - Talk-back audio dropped: the device is not identified yet"});
}

// The document is gone when this returns, so the output must keep its own copy of what it needs.
// The schedule is read after that point in the test below.
bool Read(hik::AudioOut& out, const std::string& xml)
{
    TiXmlDocument document;
    document.Parse(xml.c_str());
    EXPECT_NE(document.RootElement(), nullptr) << xml;
    return out.ReadConfig(document.RootElement());
}

TEST_F(TalkBack, ReadsTheHostsAudioChannelAndOutput)
{
    hik::AudioOut out(device.device.get(), &loop.delayed);
    EXPECT_FALSE(out.IsPresent());
    // Naming the channel is enough to make the output present, but without an Enabled attribute
    // the result is no change.
    EXPECT_FALSE(Read(out, "<AudioChannel Number=\"8\"/>")) << "no Enabled, no change";
    EXPECT_TRUE(out.IsPresent());
    EXPECT_FALSE(out.IsEnabled());

    EXPECT_TRUE(Read(out, "<AudioChannel Number=\"8\" Enabled=\"1\"/>"));
    EXPECT_TRUE(out.IsEnabled());
    EXPECT_TRUE(Read(out, "<AudioChannel Number=\"8\" Enabled=\"0\"/>"));
    // The same value again is no change, and neither is the unreadable x, which leaves the state
    // at 0. This is why the log has just two lines for the four elements that carry Enabled.
    EXPECT_FALSE(Read(out, "<AudioChannel Number=\"8\" Enabled=\"0\"/>"));
    EXPECT_FALSE(Read(out, "<AudioChannel Number=\"8\" Enabled=\"x\"/>"));
    Lines changes;
    for (const std::string& line : deviceharness::LogLines(LogDetail))
        if (line.find("Audio-Out") != std::string::npos)
            changes.push_back(line);
    EXPECT_EQ(changes, (Lines{"(10.1.2.3) - Audio-Out enabled state changed to 1.",
                              "(10.1.2.3) - Audio-Out enabled state changed to 0."}));

    // Audio Output is the name the output starts with, so receiving it changes nothing.
    EXPECT_FALSE(Read(out, "<Input Number=\"8\" Name=\"Audio Output\"/>"));
    EXPECT_TRUE(Read(out, "<Input Number=\"8\" Name=\"Door speaker\"/>"));
    EXPECT_EQ(out.GetName(), "Door speaker");
    EXPECT_TRUE(Read(
        out, "<Input Number=\"8\" Name=\"Door speaker\"><Schedule><Entry FirstHour=\"8\" LastHour=\"20\" Record=\"1\"/>"
             "</Schedule></Input>"))
        << "a schedule always counts as a change";
    ASSERT_NE(out.GetSchedule(), nullptr);
    EXPECT_STREQ(out.GetSchedule()->FirstChildElement("Entry")->Attribute("FirstHour"), "8");
    // An element of another kind is ignored even with number 8, so its name x does not replace the
    // stored one.
    EXPECT_FALSE(Read(out, "<Video Number=\"8\" Name=\"x\"/>"));
    EXPECT_EQ(out.GetName(), "Door speaker");
}

// Stream printing leaves out indentation and line breaks, so a whole element can be compared with
// one string.
std::string Print(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.CStr();
}

TEST_F(TalkBack, DescribesOutputEightOnlyWhilePresent)
{
    hik::AudioOut out(device.device.get(), &loop.delayed);
    TiXmlElement parent("Device");
    // While absent, both writers return false and must leave the parent as it was, without even
    // the Outputs attribute.
    EXPECT_FALSE(out.WriteChannel(&parent, 0x350318));
    EXPECT_FALSE(out.WriteOutput(&parent));
    EXPECT_EQ(Print(parent), "<Device />");

    out.SetPresent(true);
    EXPECT_TRUE(out.WriteChannel(&parent, 0x350318));
    EXPECT_TRUE(out.WriteOutput(&parent));
    // The children stand in the order of the two calls. The ID is the address in decimal, 0x350318
    // = 3474200, and Enabled is 0 because SetPresent does not enable the output.
    EXPECT_EQ(Print(parent),
              "<Device Outputs=\"1\"><AudioChannel Number=\"8\" Enabled=\"0\" Standard=\"0\" SampleRate=\"8000\" "
              "BufSizeSamples=\"512\" ID=\"3474200\" /><Input Number=\"8\" Name=\"Audio Output\" Output=\"1\">"
              "<Schedule><Entry FirstHour=\"0\" LastHour=\"167\" Record=\"2\" /></Schedule></Input></Device>");
}

TEST(TalkbackAddress, IsChannel24OfTheDeviceForInputZero)
{
    // The address is 0x350000 plus 3 * 256 for the device plus 24 for the channel, which is 0x18.
    EXPECT_EQ(hik::TalkbackAddress(0x350000, 3, 0, 0), 0x350318u);
    EXPECT_EQ(hik::TalkbackAddress(0x350000, 3, 0, 0) & 15, 8u) << "output 8 in the description";
    // Device 255 fills its byte as FF without spilling into the next one, and the last argument 1
    // sets 0x10000000.
    EXPECT_EQ(hik::TalkbackAddress(0x350000, 255, 0, 1), 0x1035FF18u) << "a sub-stream's context";
    // Of 0x12345678 just the 0x340000 part survives; device 1 adds 0x100 and the channel 0x18.
    EXPECT_EQ(hik::TalkbackAddress(0x12345678, 1, 0, 0), 0x340118u) << "only the plug-in id's own byte";
}

// The vectors are compared whole, so a header that is added, missing or moved fails the test, and
// so does a value added to the two lines that end at their colon.
TEST(TalkbackHeaders, AreTheUploadsLinesInOrder)
{
    EXPECT_EQ(
        hik::TalkbackHeaders,
        (std::vector<std::string>{"Accept: text/html", "Expect:", "User-Agent: Audio client", "Connection: Keep-Alive",
                                  "Transfer-Encoding:", "Content-Type: application/octet-stream"}));
}

} // namespace
