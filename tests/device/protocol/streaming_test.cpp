// Streaming channels and their capabilities, the channel list, the stream-settings update and the
// quality levels of each class.

#include "tests/device/protocol/DeviceHarness.h"

#include <gtest/gtest.h>

using deviceharness::Device;
using deviceharness::Reply;

namespace {

// The id is passed as a whole element so that tests can add an opt attribute, leave it empty or
// omit it. The videoInputChannelID is built in, because a reply without it is rejected before
// anything else is read.
std::string Channel(const std::string& id, const std::string& video, const std::string& rest = "")
{
    return "<StreamingChannel>" + id + "<Video><videoInputChannelID>1</videoInputChannelID>" + video + "</Video>" +
           rest + "</StreamingChannel>";
}

// This hands out the input's live settings by reference: a mode selected through it is what the
// next reply sees, and what the reply writes can be read back through it.
SS::RateControlXMLClass& RateControl(CInput* input)
{
    return *input->StreamSettings().RateControl;
}

TEST(StreamingChannel, MainStreamCapabilitiesAskForTheOtherStreamOnce)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    Reply main(Channel("<id opt=\"101,102\">101</id>", ""));
    EXPECT_TRUE(d.Protocol().OnStreamingChannel(main.Handle()));
    // The list names the second stream 102, but this legacy camera is asked for it by the short
    // number 2.
    EXPECT_EQ((std::vector<std::string>{"GET Streaming/channels/2/capabilities"}), d.Lines());
    d.requests.clear();
    Reply sub(Channel("<id opt=\"101,102\">102</id>", ""));
    // The reply for the second stream has the same option list and must not ask again, or the two
    // streams would request each other without end.
    EXPECT_TRUE(d.Protocol().OnStreamingChannel(sub.Handle()));
    EXPECT_TRUE(d.requests.empty());
    EXPECT_NE(nullptr, d.device->GetInput(0, 1));
}

TEST(StreamingChannel, AtMostTwoStreamsPerInputAreAskedFor)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    // Streams 103 and 104 are offered too, yet the main stream leads to a single further request.
    Reply reply(Channel("<id opt=\"101,102,103,104\">101</id>", ""));
    d.Protocol().OnStreamingChannel(reply.Handle());
    EXPECT_EQ((std::vector<std::string>{"GET Streaming/channels/2/capabilities"}), d.Lines());
}

TEST(StreamingChannel, OtherStreamsNotAskedOnRecordersAndVideoServers)
{
    // These types ask for their streams through the channel list instead, as the StreamingChannels
    // tests below show for types 3 and 4.
    for (int type : {3, 4, 5}) {
        Device d;
        d.UseProtocol(1, type, 0);
        Reply reply(Channel("<id opt=\"101,102\">101</id>", ""));
        d.Protocol().OnStreamingChannel(reply.Handle());
        EXPECT_TRUE(d.requests.empty()) << type;
    }
}

TEST(StreamingChannel, IdentifiesInputAndStreamFromTheId)
{
    // An id under 100 is just a stream number of the first input. From three digits on, the
    // hundreds are the channel and the rest the stream, with four channels per bank: 502 in bank 2
    // is channel 5 - 4 = 1, so input 0, stream 1. A missing or empty id means the first stream of
    // the first input.
    struct Case {
        const char* id;
        uint32_t bank;
        uint32_t input, stream;
    } cases[] = {{"<id>1</id>", 1, 0, 0},   {"<id>2</id>", 1, 0, 1}, {"<id>502</id>", 2, 0, 1},
                 {"<id>201</id>", 1, 1, 0}, {"<id/>", 1, 0, 0},      {"", 1, 0, 0}};
    for (const Case& c : cases) {
        Device d;
        d.UseProtocol(1, 1, 0);
        d.device->SetBank(c.bank);
        Reply reply(Channel(c.id, "<maxFrameRate>1200</maxFrameRate>"));
        EXPECT_TRUE(d.Protocol().OnStreamingChannel(reply.Handle())) << c.id;
        // Frame rates arrive in hundredths, so 1200 is 12. A new input reports 30, so finding 12
        // shows which input the reply reached.
        EXPECT_EQ(12, d.device->GetInput(c.input, c.stream)->GetFrameRate()) << c.id;
    }
}

TEST(StreamingChannel, NothingWithoutAVideoInputChannelId)
{
    Device d;
    Reply reply("<StreamingChannel><id>101</id><Video><maxFrameRate>1200</maxFrameRate></Video></StreamingChannel>");
    EXPECT_FALSE(d.Protocol().OnStreamingChannel(reply.Handle()));
    // The reply is turned down before an input is created for it.
    EXPECT_TRUE(d.device->Inputs().empty());
}

TEST(StreamingChannel, RefusedChannelRestartsTheInputs)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    // Channel 6 lies outside the four of the first bank. The reply still counts as handled and
    // returns true, but no input is left afterwards.
    Reply reply(Channel("<id>601</id>", "<maxFrameRate>1200</maxFrameRate>"));
    EXPECT_TRUE(d.Protocol().OnStreamingChannel(reply.Handle()));
    EXPECT_TRUE(d.device->Inputs().empty());
}

TEST(StreamingChannel, WritesStreamParameters)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    CInput* input = d.device->GetInput(0, 0);
    Reply reply(Channel("<id>1</id>",
                        "<videoCodecType>H.265</videoCodecType><videoResolutionWidth>1920</videoResolutionWidth>"
                        "<videoResolutionHeight>1080</videoResolutionHeight><maxFrameRate>2500</maxFrameRate>",
                        "<Audio><enabled>true</enabled></Audio>"));
    input->SetSettingsApplied(true);
    // Counting from the value before the reply makes the check independent of restarts during
    // setup.
    const uint32_t restarts = input->RestartCount();
    EXPECT_TRUE(d.Protocol().OnStreamingChannel(reply.Handle()));
    EXPECT_EQ(VideoCodecH265, input->GetCodec());
    // The codec is stored on the device as well as on the input, and the bit rate rules further
    // down depend on it.
    EXPECT_EQ(VideoCodecH265, d.device->GetCodec());
    EXPECT_EQ(1920, input->GetWidth());
    EXPECT_EQ(1080, input->GetHeight());
    EXPECT_EQ(25, input->GetFrameRate());
    EXPECT_TRUE(input->GetAudioPresent());
    // One reply changes codec, width and height but adds two restarts, not one for each value.
    EXPECT_EQ(restarts + 2, input->RestartCount());
    // The same size again restarts nothing.
    input->SetWidth(1920);
    EXPECT_EQ(restarts + 2, input->RestartCount());

    // Texts have to match exactly: H264 without the dot does not give the 5 of H.264 but ends at
    // 0, the same as MJPEG.
    struct CodecCase {
        const char* text;
        int32_t codec;
    } codecs[] = {{"H.264", 5}, {"MPEG4", 4}, {"MJPEG", 0}, {"H264", 0}};
    for (const CodecCase& c : codecs) {
        Reply r(Channel("<id>1</id>", std::string("<videoCodecType>") + c.text + "</videoCodecType>"));
        d.Protocol().OnStreamingChannel(r.Handle());
        EXPECT_EQ(c.codec, input->GetCodec()) << c.text;
    }
}

TEST(StreamingChannel, RtspPortOnlyOnAPlainTransportAndAdminAccessesOnIsapi)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    Reply withPort(Channel("<id>1</id>", "", "<Transport><rtspPortNo>8554</rtspPortNo></Transport>"));
    Reply withoutPort(Channel("<id>1</id>", ""));

    d.Protocol().OnStreamingChannel(withPort.Handle());
    EXPECT_EQ(0u, input->GetRtspPort()); // no transport yet
    // The second flag marks a tunnel. With it set, the port from the reply is ignored; with only
    // the first set, it is stored.
    input->SetTransportState(true, true);
    d.Protocol().OnStreamingChannel(withPort.Handle());
    EXPECT_EQ(0u, input->GetRtspPort()); // the tunnel keeps its own port
    input->SetTransportState(true, false);
    d.Protocol().OnStreamingChannel(withPort.Handle());
    EXPECT_EQ(8554u, input->GetRtspPort());
    // As long as the reply names a port, there is no reason to ask the device for one.
    EXPECT_TRUE(d.requests.empty());

    d.Protocol().OnStreamingChannel(withoutPort.Handle());
    // Without a port in the reply the input falls back to 554, the standard RTSP port, and the
    // device is asked for its access settings in the same step.
    EXPECT_EQ(554u, input->GetRtspPort());
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Security/adminAccesses"}), d.Lines());

    d.requests.clear();
    // Switching the protocol keeps the device's inputs, so the same pointer stays usable. The port
    // 9 is a marker that would turn into 554 if the legacy class used the fallback too.
    d.UseProtocol(1, 1, 0);
    input->SetRtspPort(9);
    d.Protocol().OnStreamingChannel(withoutPort.Handle());
    EXPECT_EQ(9u, input->GetRtspPort());
    EXPECT_TRUE(d.requests.empty());
}

TEST(StreamingChannel, RateControlSelectionFollowsTheDevice)
{
    // The device has one word, VBR, for two modes of the model, so the mode selected before
    // decides: CVBR is kept, and CBR changes to CQ. CBR and CVBR are unambiguous and win over the
    // old selection, and an unknown word leaves no mode selected.
    struct Case {
        int32_t before;
        const char* type;
        int32_t after;
    } cases[] = {{SS::ModeCvbr, "VBR", SS::ModeCvbr},
                 {SS::ModeCq, "CBR", SS::ModeCbr},
                 {SS::ModeCbr, "VBR", SS::ModeCq},
                 {SS::ModeCq, "CVBR", SS::ModeCvbr},
                 {SS::ModeCbr, "Other", SS::ModeNone}};
    for (const Case& c : cases) {
        Device d;
        CInput* input = d.device->GetInput(0, 0);
        SetSelectedRateControl(RateControl(input), c.before);
        Reply reply(
            Channel("<id>1</id>", std::string("<videoQualityControlType>") + c.type + "</videoQualityControlType>"));
        d.Protocol().OnStreamingChannel(reply.Handle());
        EXPECT_EQ(c.after, GetSelectedRateControl(RateControl(input))) << c.type;
    }
}

TEST(StreamingChannel, ConstantBitRateSetsRangeAndSelectedValue)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    SS::RateControlXMLClass& rc = RateControl(input);
    // The selected mode decides which target takes the bit rate, so it must be set before the
    // reply arrives.
    SetSelectedRateControl(rc, SS::ModeCbr);
    Reply reply(Channel("<id>1</id>", "<videoCodecType>H.264</videoCodecType>"
                                      "<constantBitRate min=\"32\" max=\"8192\">2048</constantBitRate>"));
    d.Protocol().OnStreamingChannel(reply.Handle());
    EXPECT_EQ(2048u, rc.CBR()->TargetBitrate->Value);
    EXPECT_EQ(32u, rc.CBR()->TargetBitrate->Min);
    EXPECT_EQ(8192u, rc.CBR()->TargetBitrate->Max);
    // The limits go to both bit rate modes, so switching later finds a valid range. The value goes
    // to the selected mode only, which is why CVBR keeps its 512.
    EXPECT_EQ(32u, rc.CVBR()->MaximumBitrate->Min);
    EXPECT_EQ(8192u, rc.CVBR()->MaximumBitrate->Max);
    EXPECT_EQ(512u, rc.CVBR()->MaximumBitrate->Value);

    // Without a max attribute, or on an MJPEG device, nothing changes.
    Reply noMax(Channel("<id>1</id>", "<constantBitRate min=\"1\">99</constantBitRate>"));
    d.Protocol().OnStreamingChannel(noMax.Handle());
    EXPECT_EQ(2048u, rc.CBR()->TargetBitrate->Value);
    // The codec in this reply also turns the device into an MJPEG one. The next reply therefore
    // names H.264 again, or its bit rate would be ignored as well.
    Reply mjpeg(Channel("<id>1</id>", "<videoCodecType>MJPEG</videoCodecType>"
                                      "<constantBitRate min=\"1\" max=\"5\">3</constantBitRate>"));
    d.Protocol().OnStreamingChannel(mjpeg.Handle());
    EXPECT_EQ(2048u, rc.CBR()->TargetBitrate->Value);
    EXPECT_EQ(32u, rc.CBR()->TargetBitrate->Min);

    // CVBR selected: its cap takes the value.
    SetSelectedRateControl(rc, SS::ModeCvbr);
    Reply cvbr(Channel("<id>1</id>", "<videoCodecType>H.264</videoCodecType>"
                                     "<constantBitRate min=\"64\" max=\"4096\">1500</constantBitRate>"));
    d.Protocol().OnStreamingChannel(cvbr.Handle());
    EXPECT_EQ(1500u, rc.CVBR()->MaximumBitrate->Value);
    // The CBR target keeps its own value while CVBR is selected, the mirror image of the first
    // part.
    EXPECT_EQ(2048u, rc.CBR()->TargetBitrate->Value);
}

TEST(StreamingChannel, QualityUpdateGetsTheModeSelectedBeforeTheReply)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    SS::RateControlXMLClass& rc = RateControl(input);
    // CBR was selected: "VBR" selects CQ, but the quality update of this reply sees CBR and changes nothing.
    SetSelectedRateControl(rc, SS::ModeCbr);
    // Saved first, because the check after the reply is that this value has not moved even though
    // CQ has become the selected mode.
    const unsigned int cqBefore = rc.CQ()->Quality->Value;
    Reply reply(Channel("<id>1</id>", "<videoCodecType>H.264</videoCodecType>"
                                      "<videoQualityControlType>VBR</videoQualityControlType>"
                                      "<fixedQuality>90</fixedQuality>"));
    d.Protocol().OnStreamingChannel(reply.Handle());
    EXPECT_EQ(SS::ModeCq, GetSelectedRateControl(rc));
    EXPECT_EQ(cqBefore, rc.CQ()->Quality->Value);
    // Now CQ is selected: a device text the model does not convert to is adopted as a level.
    d.Protocol().OnStreamingChannel(reply.Handle());
    // The same reply has an effect this time because the first pass left CQ selected. The text 90
    // converts to level 10.
    EXPECT_EQ(10u, rc.CQ()->Quality->Value);
    // CVBR kept by "VBR": its quality takes the table value of the level.
    SetSelectedRateControl(rc, SS::ModeCvbr);
    Reply low(Channel("<id>1</id>", "<videoQualityControlType>VBR</videoQualityControlType>"
                                    "<fixedQuality>25</fixedQuality>"));
    d.Protocol().OnStreamingChannel(low.Handle());
    EXPECT_EQ(SS::ModeCvbr, GetSelectedRateControl(rc));
    EXPECT_EQ(30u, rc.CVBR()->Quality->Value); // ISAPI 25 is level 3
}

TEST(StreamingChannel, MjpegQualityGoesToTheInputsOwnLevel)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    // A quality reply counts only in a mode that has a quality, so CQ is selected first.
    SetSelectedRateControl(RateControl(input), SS::ModeCq);
    Reply reply(Channel("<id>1</id>", "<videoCodecType>MJPEG</videoCodecType>"
                                      "<videoQualityControlType>VBR</videoQualityControlType>"
                                      "<fixedQuality>60</fixedQuality>"));
    d.Protocol().OnStreamingChannel(reply.Handle());
    // For ISAPI the text 60 is level 7. With MJPEG it is kept on the input itself and not in the
    // rate control settings.
    EXPECT_EQ(7, input->GetQualityLevel());
}

TEST(StreamingChannel, LowFrameRateOnARunningDeviceIsRaisedOnItsOwnChannel)
{
    Device d;
    d.UseProtocol(1, 1, 0);
    // A rate of 50 means half a frame per second, which becomes 0 in whole frames.
    Reply during(Channel("<id>2</id>", "<maxFrameRate>50</maxFrameRate>"));
    d.Protocol().OnStreamingChannel(during.Handle());
    // Before the device runs, a rate of 0 is not stored and not corrected, so the input keeps its
    // 30.
    EXPECT_EQ(30, d.device->GetInput(0, 1)->GetFrameRate());
    EXPECT_TRUE(d.requests.empty());

    d.MakeRunning();
    Reply running(Channel("<id>2</id>", "<maxFrameRate>50</maxFrameRate>"));
    d.Protocol().OnStreamingChannel(running.Handle());
    // Once running, the input is set to the lowest whole rate, 1, and the device is told the same
    // as 100 hundredths.
    EXPECT_EQ(1, d.device->GetInput(0, 1)->GetFrameRate());
    ASSERT_EQ(1u, d.requests.size());
    // The path and the id in the body both name stream 2, the one in the reply, so the first
    // stream is not changed by mistake.
    EXPECT_EQ("PUT Streaming/channels/2", d.Lines()[0]);
    EXPECT_NE(std::string::npos, d.requests[0].body.find("<maxFrameRate>100</maxFrameRate>\n"));
    EXPECT_NE(std::string::npos, d.requests[0].body.find("<id>2</id>\n"));
}

TEST(StreamingChannel, CapabilityOptionsFillTheInputsSets)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    Reply reply(Channel("<id opt=\"101\">101</id>",
                        "<videoCodecType opt=\"H.264,MJPEG,H.263,H.265\">H.264</videoCodecType>"
                        "<videoResolutionWidth opt=\"1920*1080,1280*720\">1920</videoResolutionWidth>"
                        "<videoResolutionHeight opt=\"1920*1080,1280*720\">1080</videoResolutionHeight>"
                        "<maxFrameRate opt=\"2500,1250,50\">2500</maxFrameRate>"
                        "<videoScanType opt=\"progressive,interlaced\">progressive</videoScanType>"));
    EXPECT_TRUE(d.Protocol().OnStreamingChannel(reply.Handle()));
    // H.263 is missing from the set because options without a matching codec are skipped.
    EXPECT_EQ((std::set<VideoCodecId>{VideoCodecJpeg, VideoCodecH264, VideoCodecH265}), input->Codecs());
    // Width and height both carry the full list of pairs. Two entries, not four, show that the
    // height list does not add the same sizes again.
    ASSERT_EQ(2u, input->Resolutions().size());
    EXPECT_EQ("1920x1080", input->Resolutions()[0].text);
    EXPECT_EQ(1280, input->Resolutions()[1].width);
    EXPECT_EQ(720, input->Resolutions()[1].height);
    // Options are cut to whole frames, so 1250 gives 12, and 50 would give 0 and is left out.
    EXPECT_EQ((std::list<int32_t>{25, 12}), input->FrameRates());
    EXPECT_EQ("progressive,interlaced", d.device->GetVideoScanType());

    // A running device of known type reads no options.
    d.device->SetDeviceType(1);
    // The running state and a known type both have to hold before options are skipped. The option
    // 3000 would otherwise put 30 into the list checked below.
    d.MakeRunning();
    Reply again(Channel("<id>1</id>", "<maxFrameRate opt=\"3000\">3000</maxFrameRate>"));
    d.Protocol().OnStreamingChannel(again.Handle());
    EXPECT_EQ((std::list<int32_t>{25, 12}), input->FrameRates());
}

TEST(StreamingChannel, SeparateWidthAndHeightListsPairByPosition)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    d.Protocol().ParseCapabilityOption("videoResolutionWidth", "704,352", input);
    // Heights complete the entries that the widths made, so the width list has to be parsed first.
    // The third height, 144, has no width at the same position and is dropped.
    d.Protocol().ParseCapabilityOption("videoResolutionHeight", "576,288,144", input);
    ASSERT_EQ(2u, input->Resolutions().size());
    EXPECT_EQ("704x576", input->Resolutions()[0].text);
    EXPECT_EQ("352x288", input->Resolutions()[1].text);
    EXPECT_EQ(288, input->Resolutions()[1].height);
    // An empty width list leaves the list; an empty codec list empties the set.
    d.Protocol().ParseCapabilityOption("videoResolutionWidth", "", input);
    EXPECT_EQ(2u, input->Resolutions().size());
    d.Protocol().ParseCapabilityOption("videoCodecType", "", input);
    EXPECT_TRUE(input->Codecs().empty());
    // There is nothing to check afterwards: an unknown name just has to return quietly, as devices
    // may send options the model does not use.
    d.Protocol().ParseCapabilityOption("unknownThing", "1,2", input);
}

TEST(StreamingChannel, EmptyCapabilityAttributeStopsTheReply)
{
    Device d;
    CInput* input = d.device->GetInput(0, 0);
    Reply reply(Channel("<id>1</id>", "<videoCodecType opt=\"\">H.264</videoCodecType>"
                                      "<maxFrameRate>2500</maxFrameRate>"));
    // Taken right before the reply, to show that giving up on it does not restart the stream
    // either.
    const uint32_t restarts = input->RestartCount();
    EXPECT_FALSE(d.Protocol().OnStreamingChannel(reply.Handle()));
    // The frame rate comes after the empty attribute in the document and is no longer read, so the
    // input still has its initial 30.
    EXPECT_EQ(30, input->GetFrameRate());
    EXPECT_EQ(VideoCodecH264, input->GetCodec());
    EXPECT_EQ(restarts, input->RestartCount());
    const std::vector<std::string> lines = deviceharness::LogLines(50);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("(10.1.2.3) - Device did not return capabilities information. Waiting on the reconnect timeout to try "
              "again",
              lines[0]);
}

// ---- the channel list ----

std::string List(const std::vector<std::string>& ids)
{
    // The entries hold an id and nothing else, so whatever the list tests see must have been
    // worked out from the ids.
    std::string xml = "<StreamingChannelList>";
    for (const std::string& id : ids)
        xml += "<StreamingChannel><id>" + id + "</id></StreamingChannel>";
    return xml + "</StreamingChannelList>";
}

TEST(StreamingChannels, MultiChannelDevicesAskForEachListedChannel)
{
    Device d;
    d.UseProtocol(2, 4, 0);
    Reply reply(List({"101", "102", "201", "202"}));
    EXPECT_TRUE(d.Protocol().OnStreamingChannels(reply.Handle()));
    const std::vector<std::string> expected = {
        "GET ISAPI/Streaming/channels/101/capabilities", "GET ISAPI/Streaming/channels/102/capabilities",
        "GET ISAPI/Streaming/channels/201/capabilities", "GET ISAPI/Streaming/channels/202/capabilities"};
    // One request per entry in list order, with the full three-digit number in the path.
    EXPECT_EQ(expected, d.Lines());
}

TEST(StreamingChannels, CamerasReadTheListAndAskNothing)
{
    Device d;
    d.UseProtocol(2, 1, 0);
    Reply reply(List({"101", "102"}));
    // The result is true for cameras as well, so it says that the list was accepted and not that
    // requests were made.
    EXPECT_TRUE(d.Protocol().OnStreamingChannels(reply.Handle()));
    EXPECT_TRUE(d.requests.empty());
}

TEST(StreamingChannels, BankTwoReadsEntriesEightToFifteenAndStopsAtARefusedChannel)
{
    Device d;
    d.UseProtocol(1, 3, 0);
    d.device->SetBank(2);
    std::vector<std::string> ids;
    // Eight entries fill positions 0 to 7, the share of the first bank: four inputs with two
    // streams each. Nothing is requested for them, which shows that the second bank starts reading
    // at position 8.
    for (int k = 0; k < 8; ++k)
        ids.push_back("1");
    // In bank 2 the ids 502 and 601 are channels 1 and 2 of the bank, so they are requested as 102
    // and 201. The 701 at the end would be a valid channel and is there to show that the walk does
    // not go on after the refusal.
    ids.insert(ids.end(), {"502", "601", "903", "701"});
    Reply reply(List(ids));
    d.Protocol().OnStreamingChannels(reply.Handle());
    // 903 is stream 2 of input 4 (no such input): the walk ends there.
    EXPECT_EQ((std::vector<std::string>{"GET Streaming/channels/102/capabilities",
                                        "GET Streaming/channels/201/capabilities"}),
              d.Lines());
}

// ---- update ----

TEST(UpdateStreamingChannel, WritesExistingElementsAddsTheScanTypePutsAndReadsAgain)
{
    Device d;
    d.device->SetVideoScanType("progressive");
    // The document has no maxFrameRate, and its keyFrame holds an element where the others hold
    // text. The settings below name both, to show that neither is written.
    Reply reply("<StreamingChannel><id>101</id><Video><videoInputChannelID>1</videoInputChannelID>"
                "<videoQualityControlType>VBR</videoQualityControlType><fixedQuality>60</fixedQuality>"
                "<keyFrame><x/></keyFrame></Video></StreamingChannel>");
    // The update replaces the text of elements the device already sent. The frame rate is
    // therefore not added, the keyFrame child stays as it is, and markup characters in a value are
    // escaped, so they cannot alter the structure of the document.
    const hik::NameValueList settings = {{"maxFrameRate", "1500"},
                                         {"videoQualityControlType", "CBR"},
                                         {"keyFrame", "<evil/>"},
                                         {"fixedQuality", "a<b&c"}};
    // As with the privacy mask, false comes back although the PUT and the GET are both queued.
    EXPECT_FALSE(d.Protocol().UpdateStreamingChannel(reply.Handle(), settings, "ISAPI/Streaming/channels/101"));
    ASSERT_EQ(2u, d.requests.size());
    EXPECT_EQ("PUT ISAPI/Streaming/channels/101", d.Lines()[0]);
    EXPECT_EQ("GET ISAPI/Streaming/channels/101", d.Lines()[1]);
    // The scan type is the one element that gets added, at the end of Video, and its value comes
    // from the device object and not from the settings list.
    const std::string expected =
        "<StreamingChannel>\n<id>101</id>\n<Video>\n<videoInputChannelID>1</videoInputChannelID>\n"
        "<videoQualityControlType>CBR</videoQualityControlType>\n"
        "<fixedQuality>a&lt;b&amp;c</fixedQuality>\n<keyFrame>\n<x />\n</keyFrame>\n"
        "<videoScanType>progressive</videoScanType>\n</Video>\n</StreamingChannel>\n";
    EXPECT_EQ(expected, d.requests[0].body);
}

TEST(UpdateStreamingChannel, TheDocumentIsPutOnlyWhenPrintable)
{
    Device d;
    deviceharness::Reply reply("<StreamingChannel><Video><videoInputChannelID>1</videoInputChannelID></Video>"
                               "</StreamingChannel>");
    // An empty settings list still sends the document, so the caller has to decide whether an
    // update is needed.
    d.Protocol().UpdateStreamingChannel(reply.Handle(), {}, "ISAPI/Streaming/channels/1");
    EXPECT_EQ((std::vector<std::string>{"PUT ISAPI/Streaming/channels/1", "GET ISAPI/Streaming/channels/1"}),
              d.Lines());
    // A handle on nothing: no "error" body goes to the device.
    d.requests.clear();
    // A handle around a null node has no document to print. The PUT is dropped, but the read that
    // follows it still goes out, so the settings are fetched from the device again either way.
    d.Protocol().UpdateStreamingChannel(TiXmlHandle(static_cast<TiXmlNode*>(nullptr)), {},
                                        "ISAPI/Streaming/channels/1");
    EXPECT_EQ((std::vector<std::string>{"GET ISAPI/Streaming/channels/1"}), d.Lines());
}

// ---- quality ----

TEST(QualityToLevel, ThresholdsOfEachClass)
{
    // The rows sit on both sides of the limits, which depend on API mode and device type: 85 is
    // level 10 for ISAPI type 1 but 9 for type 4, and the step from level 1 to 3 lies at 20 for
    // the legacy camera, 25 for the encoder and 21 for ISAPI type 4. Text without a number and
    // negative values give the lowest level, and a number too large for 32 bits gives the highest.
    struct Case {
        int32_t mode, type;
        const char* text;
        int32_t level;
    } cases[] = {
        {1, 1, "19", 1}, {1, 1, "20", 3},  {1, 1, "89", 9},  {1, 1, "90", 10}, {1, 2, "49", 5},
        {1, 2, "69", 7}, {1, 3, "80", 10}, {1, 3, "79", 9},  {1, 3, "24", 1},  {1, 3, "25", 3},
        {1, 3, "64", 7}, {2, 1, "0", 1},   {2, 1, "85", 10}, {2, 4, "85", 9},  {2, 4, "20", 1},
        {2, 4, "21", 3}, {2, 1, "x", 1},   {2, 1, "1", 1},   {2, 1, "-5", 1},  {1, 1, "999999999999", 10},
    };
    for (const Case& c : cases) {
        Device d;
        d.UseProtocol(c.mode, c.type, 0);
        EXPECT_EQ(c.level, d.Protocol().QualityToLevel(c.text)) << c.mode << "/" << c.type << " " << c.text;
        // A missing text is treated like an unreadable one and gives level 1 in every class
        // listed.
        EXPECT_EQ(1, d.Protocol().QualityToLevel(nullptr));
    }
}

} // namespace
