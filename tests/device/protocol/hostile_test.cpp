// Replies a device should never send, fed to every reply handler of every class: nothing may crash,
// no request may name anything but the numbers the plug-in computed, and no input outside 0..4 appears.

#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

using deviceharness::Device;
using deviceharness::Reply;

namespace {

// The entries mix elements without text, elements where text is expected, option lists made of
// separators only, and numbers that are negative, at the limits of 32 bits or far beyond them.
// Each one is well-formed XML, so it gets through the parser and reaches the handlers' own checks.
const char* const HostileReplies[] = {
    "<Empty/>",
    "<ResponseStatus><statusCode>4</statusCode></ResponseStatus>",
    "<DeviceInfo><model/><deviceDescription><b>IPDome</b></deviceDescription><deviceType/></DeviceInfo>",
    "<StreamingChannel><id opt=\"\">-99999999999</id><Video><videoInputChannelID/>"
    "<videoCodecType opt=\",,,\">H.265</videoCodecType><videoResolutionWidth opt=\"*,**,x*y\">-1</videoResolutionWidth>"
    "<videoResolutionHeight opt=\"1,2\">99999999999999</videoResolutionHeight>"
    "<constantBitRate min=\"-5\" max=\"abc\">-7</constantBitRate><fixedQuality>q</fixedQuality>"
    "<maxFrameRate opt=\"-100,0,99\">-2147483648</maxFrameRate></Video>"
    "<Transport><rtspPortNo>-1</rtspPortNo></Transport></StreamingChannel>",
    "<StreamingChannel><id opt=\"1,2,3,4,5,6,7,8,9\">2147483647</id><Video><videoInputChannelID>1</videoInputChannelID>"
    "</Video></StreamingChannel>",
    "<StreamingChannel><id>499</id><Video><videoInputChannelID>1</videoInputChannelID><maxFrameRate>1</maxFrameRate>"
    "</Video></StreamingChannel>",
    "<StreamingChannelList><StreamingChannel><id>-101</id></StreamingChannel><StreamingChannel><id>100</id>"
    "</StreamingChannel><StreamingChannel><id>2147483647</id></StreamingChannel></StreamingChannelList>",
    "<VideoInputChannelList><VideoInputChannel><id><x/></id></VideoInputChannel><VideoInputChannel><id>1</id>"
    "<gainLevel>999999999999</gainLevel></VideoInputChannel></VideoInputChannelList>",
    "<AdminAccessProtocolList><AdminAccessProtocol><protocol><RTSP/></protocol><portNo>1</portNo>"
    "</AdminAccessProtocol><AdminAccessProtocol><protocol>RTSP</protocol><portNo>x</portNo>"
    "</AdminAccessProtocol></AdminAccessProtocolList>",
    "<powerLineFrequency><powerLineFrequencyMode><a/></powerLineFrequencyMode></powerLineFrequency>",
};

// Six class and type pairs, two phases and ten replies make 120 rounds. Every handler gets every
// reply, including those meant for another handler, because a device may answer a request with the
// wrong document.
TEST(HostileReplies, EveryHandlerOfEveryClassStaysWithinBounds)
{
    // Each pair is the API mode and the device type. The mode forces the dialect, so the probe
    // state passed with it stays 0.
    const int32_t kinds[][2] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 4}, {2, 5}};
    for (const auto& kind : kinds) {
        // Both phases are needed, since a running device takes other branches: a video input list,
        // for example, no longer starts the requests for the input settings.
        for (bool running : {false, true}) {
            for (const char* xml : HostileReplies) {
                SCOPED_TRACE(xml);
                // A new device for each reply keeps the state and recorded requests of one reply
                // out of the next. Within a round the handlers share the device on purpose, so one
                // handler's result is the next one's starting point.
                Device d;
                d.UseProtocol(kind[0], kind[1], 0);
                if (running)
                    d.MakeRunning();
                // Fetched after UseProtocol, so that the calls go to the class chosen for this
                // round.
                hik::IHikProtocol& p = d.Protocol();
                CInput* input = d.device->GetInput(0, 0);
                input->SetTransportState(true, false);
                Reply reply(xml);
                p.OnDeviceInfo(reply.Handle());
                p.OnVideoInputs(reply.Handle());
                p.OnAudioChannels(reply.Handle());
                p.OnTwoWayAudioChannels(reply.Handle(), input);
                p.OnStreamingChannel(reply.Handle());
                p.OnStreamingChannels(reply.Handle());
                p.OnPowerLineFrequency(reply.Handle());
                p.OnAdminAccesses(reply.Handle(), input);
                // This path comes from the test and not from the reply, so it may show up in the
                // recorded requests of the legacy classes too.
                p.UpdateStreamingChannel(reply.Handle(), {{"videoCodecType", "H.264"}}, "ISAPI/Streaming/channels/1");
                for (CInput* in : d.device->Inputs()) {
                    ASSERT_NE(nullptr, in);
                    // The comparison is with an unsigned limit, so a negative number that wrapped
                    // round shows up as far too large.
                    EXPECT_LE(in->GetNumber(), 4u);
                    EXPECT_LE(in->GetStreamType(), 1u);
                }
                EXPECT_LE(d.device->GetVideoInputCount(), 4);
                EXPECT_LE(d.device->GetAudioInputCount(), 4);
                // A comma, star, blank or dot from a reply's text would fail here. The minus sign
                // is let through because the number helpers print negative values as they are. The
                // cast matters: isalnum is undefined for a negative char.
                for (const SRecordedRequest& r : d.requests) {
                    // Paths are built from the protocol's own texts and decimal numbers only.
                    for (char c : r.path)
                        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-')
                            << r.path;
                }
            }
        }
    }
}

} // namespace
