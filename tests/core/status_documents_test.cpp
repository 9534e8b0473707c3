/*
 * Pins down the exact XML that each status notification sends to the host. A Notify function
 * builds one document and passes it to the host callback, where Capture stores its code and text
 * in Sent. DeviceBody then checks the count, the code and the shared outer elements, and hands
 * back just the inner part for comparison. Attribute order and spacing count, since whole strings
 * are compared. Every test that sends needs the fixture, which installs the callback and empties
 * Sent first.
 */
#include "core/StatusDocuments.h"

#include "core/ipPlugin.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

std::vector<std::pair<uint32_t, std::string>>& Sent()
{
    static std::vector<std::pair<uint32_t, std::string>> sent;
    return sent;
}

int32_t Capture(HostPacket* p, int32_t)
{
    // The text is copied by its stated length, so it needs no terminator and remains readable
    // after the callback returns.
    if (p->type == HostPacketStatus)
        Sent().emplace_back(p->code, std::string(static_cast<const char*>(p->data), p->dataLength));
    return 0;
}

class StatusDocuments : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sent().clear();
        ipPlugin::SetHostCallback(&Capture);
    }
    void TearDown() override { ipPlugin::SetHostCallback(nullptr); }

    // The one document sent, without the frame every device status shares.
    std::string DeviceBody()
    {
        EXPECT_EQ(Sent().size(), 1u);
        // An EXPECT failure doesn't end the function, so without this return the next lines would
        // index an empty list.
        if (Sent().empty())
            return "";
        EXPECT_EQ(Sent()[0].first, uint32_t(HostCodeXmlDocument));
        const std::string head = "<?xml ?><Qarn><Devices ID=\"3473408\">";
        const std::string tail = "</Devices></Qarn>";
        const std::string& doc = Sent()[0].second;
        EXPECT_EQ(doc.rfind(head, 0), 0u) << doc;
        EXPECT_GE(doc.size(), head.size() + tail.size());
        EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail) << doc;
        std::string body = doc.substr(head.size(), doc.size() - head.size() - tail.size());
        // Emptying the list here lets a test send and check several documents in turn, each
        // counted as the only one.
        Sent().clear();
        return body;
    }
};

const int64_t t = 1700000000;

// The context number decides the shape. Context 0 is written as an attribute of Input, whereas
// context 3 becomes a Context element around Video and the attribute disappears. The simple form
// takes no context and gives the same result as 0.
TEST_F(StatusDocuments, MotionWithAndWithoutContext)
{
    NotifyInputMotion(2, 1, 0, 1, t, 250);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"2\"><Video><Input Number=\"1\" Motion=\"1\" Time=\"1700000000\" "
                            "Milliseconds=\"250\" Context=\"0\" /></Video></Device>");
    NotifyInputMotion(2, 1, 3, 0, t, 5);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"2\"><Context Number=\"3\"><Video><Input Number=\"1\" Motion=\"0\" "
                            "Time=\"1700000000\" Milliseconds=\"5\" /></Video></Context></Device>");
    NotifyInputMotionSimple(4, 0, 1, t, 0);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"4\"><Video><Input Number=\"0\" Motion=\"1\" Time=\"1700000000\" "
                            "Milliseconds=\"0\" Context=\"0\" /></Video></Device>");
}

// The 64-bit time is cut to its low 32 bits and printed as signed. So 2^32 + 7 comes out as 7, and
// 0xFFFFFFFF as -1.
TEST_F(StatusDocuments, TimeIsTheLow32BitsOfTheUnixTime)
{
    NotifyInputLoss(1, 2, 1, (int64_t(1) << 32) + 7, 999);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"1\"><Video><Input Number=\"2\" Loss=\"1\" Time=\"7\" "
                            "Milliseconds=\"999\" /></Video></Device>");
    NotifyInputLoss(1, 2, 0, 0xFFFFFFFFLL, 1);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"1\"><Video><Input Number=\"2\" Loss=\"0\" Time=\"-1\" "
                            "Milliseconds=\"1\" /></Video></Device>");
}

// No encoder number is passed in these calls; the documents carry Encoder 0 throughout. A context,
// when given, goes outside Codec, directly under Device.
TEST_F(StatusDocuments, ChannelsSitInsideCodecAndEncoder)
{
    NotifyAudioChannel(3, 1, 1, t, 10);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"3\"><Codec><Encoder Number=\"0\"><AudioChannel Number=\"1\" "
                            "Connected=\"1\" Time=\"1700000000\" Milliseconds=\"10\" /></Encoder></Codec></Device>");
    NotifyChannel(3, 2, 0, t, 10);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"3\"><Codec><Encoder Number=\"0\"><Channel Number=\"2\" "
                            "Connected=\"0\" Time=\"1700000000\" Milliseconds=\"10\" /></Encoder></Codec></Device>");
    NotifyChannelInContext(3, 2, 4, 1, t, 10);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"3\"><Context Number=\"4\"><Codec><Encoder Number=\"0\"><Channel "
                            "Number=\"2\" Connected=\"1\" Time=\"1700000000\" Milliseconds=\"10\" /></Encoder></Codec>"
                            "</Context></Device>");
}

TEST_F(StatusDocuments, DeviceAttributes)
{
    // Status is written as 0, the value of StatusOk, even though the HTTP or transport status
    // beside it is not zero.
    NotifyHttpStatus(5, 2);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"5\" HttpStatus=\"2\" Status=\"0\" />");
    NotifyTransportStatus(5, 17);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"5\" TransportStatus=\"17\" Status=\"0\" />");
}

// The target lists kind, device, channel and context, and the kind decides which of them are used.
// Kind 1 puts the status on the channel and ignores context 5. Kind 2 wraps the channel in its
// context, unless that is 0. Kind 0 puts the status on the device and ignores both channel and
// context.
TEST_F(StatusDocuments, ChannelStatusByKindAndMode)
{
    struct Case {
        StatusTarget target;
        bool connectedState;
        const char* body;
    } cases[] = {
        {{1, 2, 3, 5},
         false,
         "<Device Number=\"2\"><Codec><Encoder Number=\"0\"><Channel Number=\"3\" Status=\"404\" /></Encoder></Codec>"
         "</Device>"},
        {{2, 2, 3, 5},
         false,
         "<Device Number=\"2\"><Context Number=\"5\"><Codec><Encoder Number=\"0\"><Channel Number=\"3\" "
         "Status=\"404\" /></Encoder></Codec></Context></Device>"},
        {{2, 2, 3, 0},
         false,
         "<Device Number=\"2\"><Codec><Encoder Number=\"0\"><Channel Number=\"3\" Status=\"404\" /></Encoder></Codec>"
         "</Device>"},
        {{0, 2, 3, 5}, false, "<Device Number=\"2\" Status=\"404\" />"},
    };
    for (const Case& c : cases) {
        NotifyStatus(c.target, 404);
        EXPECT_EQ(DeviceBody(), c.body) << "kind " << c.target.kind << " context " << c.target.context;
    }

    // This call takes no time argument and stamps the document itself, so the time can only be
    // bracketed between two clock readings. It is then parsed out of the body and put into the
    // expected text, which allows the rest to be compared exactly.
    const std::time_t before = std::time(nullptr);
    NotifyConnectedState(StatusTarget{0, 7, 0, 0}, StatusConnectionLost(), 0);
    const std::string body = DeviceBody();
    TiXmlDocument doc;
    doc.Parse(body.c_str());
    const TiXmlElement* device = doc.FirstChildElement("Device");
    ASSERT_NE(device, nullptr);
    int time = 0;
    ASSERT_EQ(device->QueryIntAttribute("Time", &time), TIXML_SUCCESS);
    EXPECT_GE(time, int(before));
    EXPECT_LE(time, int(std::time(nullptr)));
    const std::string expected =
        "<Device Number=\"7\" Connected=\"0\" Time=\"" + std::to_string(time) + "\" Milliseconds=\"0\" Status=\"1\" />";
    EXPECT_EQ(body, expected);

    // Unlike the connected-state document above, this one carries the connection and its time
    // without a Status attribute.
    NotifyChannelStatus(1, 2, 1, 4, 0, 1, 0, t, 3);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"1\"><Codec><Encoder Number=\"0\"><Channel Number=\"4\" Connected=\"1\" "
                            "Time=\"1700000000\" Milliseconds=\"3\" /></Encoder></Codec></Device>");
}

TEST_F(StatusDocuments, AlarmsAndAuxCommands)
{
    NotifyInputAlarm(1, 2, 1, t, 0);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"1\"><Trigger><Input Number=\"2\" Alarm=\"1\" Time=\"1700000000\" "
                            "Milliseconds=\"0\" /></Trigger></Device>");
    NotifyOutputAlarm(1, 3, 0, t, 0);
    EXPECT_EQ(DeviceBody(), "<Device Number=\"1\"><Trigger><Output Number=\"3\" Alarm=\"0\" Time=\"1700000000\" "
                            "Milliseconds=\"0\" /></Trigger></Device>");
    // Commands keep the order of the list, and markup characters in a value are escaped: <off> is
    // sent as &lt;off&gt;.
    NotifyAuxCommands(1, 2, {{"wiper", "on"}, {"light", "<off>"}});
    EXPECT_EQ(DeviceBody(), "<Device Number=\"1\"><PTZ><AuxCommands Input=\"2\"><AuxCommand Name=\"wiper\" "
                            "Value=\"on\" /><AuxCommand Name=\"light\" Value=\"&lt;off&gt;\" /></AuxCommands></PTZ>"
                            "</Device>");
    // An empty list still sends a document, with an AuxCommands element that has no children.
    NotifyAuxCommands(1, 2, {});
    EXPECT_EQ(DeviceBody(), "<Device Number=\"1\"><PTZ><AuxCommands Input=\"2\" /></PTZ></Device>");
}

TEST_F(StatusDocuments, AnalyticsHaveTheirOwnFrame)
{
    // Analytics stands where Devices does in the other documents, so DeviceBody would reject the
    // frame and the stored text is compared whole.
    NotifyAnalyticsRule(2, 1, 7, 1, t, 12);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].second, "<?xml ?><Qarn><Analytics ID=\"3473408\"><Device Number=\"2\"><Input Number=\"1\">"
                                "<Rule ID=\"7\" Alarm=\"1\" Time=\"1700000000\" Milliseconds=\"12\" /></Input>"
                                "</Device></Analytics></Qarn>");
}

// Both ends of the range 200 to 600 are accepted and passed through unchanged. Outside it, as with
// 199 or 601, StatusFromHttpCode falls back to 2, the value of StatusNetworkError, while
// CheckHttpStatus answers -1. Nothing is sent to the host here, so the fixture isn't needed.
TEST(StatusCodes, ValuesAndHttpRange)
{
    EXPECT_EQ(StatusOk(), 0);
    EXPECT_EQ(StatusConnectionLost(), 1);
    EXPECT_EQ(StatusNetworkError(), 2);
    EXPECT_EQ(StatusStreamError(), 3);
    EXPECT_EQ(StatusRebootRequired(), 4);
    struct Case {
        int32_t code, fromHttp, checked;
    } cases[] = {{199, 2, -1}, {200, 200, 200}, {404, 404, 404}, {600, 600, 600}, {601, 2, -1}, {-1, 2, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(StatusFromHttpCode(c.code), c.fromHttp) << c.code;
        EXPECT_EQ(CheckHttpStatus(c.code), c.checked) << c.code;
    }
}

} // namespace
