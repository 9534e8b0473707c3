// The event sink on a real alert stream: the device simulator serves the multipart body, libcurl
// carries it, and the states the events set are read back.

#include "device/NotifyEvent.h"

#include "network/CurlHttpChannel.h"
#include "network/MetadataHttpChannel.h"
#include "../network/ChannelHarness.h"
#include "../network/StreamSim.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Kept without a leading slash, as the sink is given it; the simulator rule adds the slash itself.
const char kAlertPath[] = "ISAPI/Event/notification/alertStream";

class Observer : public ipcam::IChannelObserver {
public:
    void OnError(uint32_t, const std::string&, bool, uint16_t code, const char*, uint32_t) override
    {
        errors.push_back(code);
    }
    void OnHeaders(std::vector<std::string>&, const std::string&) override { ++headers; }
    void OnConnected(uint32_t, const std::string&) override { ++connected; }
    void OnClosed() override { ++closed; }
    void OnMessage(const char*) override { ++messages; }
    void SetName(const std::string&) override { }
    std::vector<uint16_t> errors;
    int headers = 0;
    int connected = 0;
    int closed = 0;
    int messages = 0;
};

// Builds one complete multipart part. Content-Length is taken from the finished body, so it
// includes the closing line break, and changing the fields keeps it correct.
std::string Part(const std::string& fields)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<EventNotificationAlert version=\"2.0\">" +
                       fields + "</EventNotificationAlert>\r\n";
    return "--devboundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Event(const char* type, const char* idName, int id, const char* state)
{
    return Part("<eventType>" + std::string(type) + "</eventType><" + idName + ">" + std::to_string(id) + "</" +
                idName + "><eventState>" + state + "</eventState><dateTime>2023-04-05T06:07:08+08:00</dateTime>");
}

class EventStreamTest : public ::testing::Test {
protected:
    EventStreamTest()
    {
        sim.Rules(std::string("[{\"path\": \"/") + kAlertPath +
                  "\", \"action\": \"stream\", \"stream\": \"alerts\", \"boundary\": \"devboundary\"}]");
        ipcam::SCredentials credentials;
        credentials.userName = "admin";
        credentials.password = "secret";
        channel = std::make_unique<ipcam::CCurlContinuousChannel>(credentials, 3, loop.delayed);
    }

    // The sink gets plain pointers to the channel, the timer and the observer, and a clock that
    // captures the fixture, so it must be destroyed before them; as a local of the test body it
    // is. The clock reads clockMs at each call, so a test moves the sink's time by adding to it.
    std::unique_ptr<CNotifyEvent> MakeSink()
    {
        ipcam::SEndpoint endpoint("127.0.0.1", ipcam::HttpSchemeHttp, ipcam::HttpConfigHttp, uint16_t(sim.HttpPort()));
        return std::make_unique<CNotifyEvent>(endpoint, channel.get(), &loop.delayed, &observer, kAlertPath,
                                              AnalyticEventNames(), [this]() { return clockMs; });
    }

    // The count of openings grows over the whole test, so Open(2) cannot be satisfied by the first
    // connection; the second condition asks that a stream is open right now, which feeding needs.
    bool Open(int openings)
    {
        return loop.RunUntil([&]() {
            streamsim::StreamStatus s = streamsim::Status(sim, "alerts");
            return s.openings >= openings && s.open >= 1;
        });
    }

    devicesim::Simulator sim;
    // Declared before the channel, which is built on loop.delayed, so that it is destroyed after
    // it.
    harness::Loop loop;
    std::unique_ptr<ipcam::IHttpChannel> channel;
    Observer observer;
    uint32_t clockMs = 100000;
};

TEST_F(EventStreamTest, EventsFromTheDeviceSetAndExpireStates)
{
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    ASSERT_TRUE(Open(1));

    // Motion, a broken part, video loss and an alarm input, cut at awkward places.
    const std::string body = Event("VMD", "channelID", 1, "active") +
                             Part("<eventType>VMD</eventType><channelID>2</channelID></eventState>") +
                             Event("videoloss", "channelID", 3, "active") + Event("IO", "inputIOPortID", 2, "active");
    // Six pieces: 17 splits the first part's Content-Type header, 160 and 161 isolate a single
    // byte within the root element's start tag, 400 falls in the second part's headers, and the
    // last cut splits the final closing tag.
    const size_t cuts[] = {0, 17, 160, 161, 400, body.size() - 12, body.size()};
    for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i)
        streamsim::Feed(sim, "alerts", body.substr(cuts[i], cuts[i + 1] - cuts[i]));
    // The alarm input is the last event fed, so once it is pending the earlier parts have been
    // handled too.
    ASSERT_TRUE(loop.RunUntil([&]() { return sink->PendingAlarmCount() == 1; }));

    EXPECT_EQ(sink->Boundary(), "--devboundary");
    EXPECT_EQ(sink->MotionStates().at(1).state, 1);
    // The stray closing tag makes the second part malformed: it must leave no entry for channel 2,
    // yet not stop the parts after it from being read.
    EXPECT_EQ(sink->MotionStates().count(2), 0u);
    EXPECT_EQ(sink->VideoLossStates().at(3).state, 1);
    EXPECT_EQ(sink->AlarmInput(2)->state, 1);
    // This is 06:07:08 on that day counted as UTC; the +08:00 in the text is not subtracted.
    EXPECT_EQ(sink->MotionStates().at(1).eventTime, 1680674828);
    EXPECT_GE(observer.connected, 1);
    EXPECT_TRUE(observer.errors.empty());

    clockMs += 2000;
    ASSERT_TRUE(sink->ExpireIfDue());
    // An expired state stays in the map with -1; at() would throw had the entry been removed.
    EXPECT_EQ(sink->MotionStates().at(1).state, -1);
    EXPECT_EQ(sink->VideoLossStates().at(3).state, -1);
    EXPECT_EQ(sink->AlarmInput(2)->state, -1);
    // The expiry of the alarm input adds a second pending entry to the one from its activation.
    EXPECT_EQ(sink->PendingAlarmCount(), 2);
}

TEST_F(EventStreamTest, AStreamCutMidDocumentIsReopenedAndReadAfresh)
{
    std::unique_ptr<CNotifyEvent> sink = MakeSink();
    ASSERT_TRUE(Open(1));

    // Half a document, then the device drops the connection.
    const std::string first = Event("VMD", "channelID", 1, "active");
    streamsim::Feed(sim, "alerts", first.substr(0, first.size() / 2));
    // Waiting for the parser proves that the half document has arrived before the connection is
    // dropped.
    ASSERT_TRUE(loop.RunUntil([&]() { return sink->HasParser(); }));
    streamsim::Drop(sim, "alerts");
    ASSERT_TRUE(loop.RunUntil([&]() { return streamsim::Status(sim, "alerts").open == 0; }));
    loop.RunFor(100);

    // A body without a length ends quietly: the silence check closes the stream, which drops what the
    // parser held, and opens it again.
    loop.delayed.AdvanceMs(60000);
    ASSERT_TRUE(loop.RunUntil([&]() { return !observer.errors.empty(); }));
    EXPECT_EQ(observer.errors.front(), ipcam::LocalErrorStreamInactive);
    EXPECT_FALSE(sink->HasParser());
    // The reopening is itself delayed, so the timer has to be moved again after the close.
    loop.delayed.AdvanceMs(1000);
    ASSERT_TRUE(Open(2));
    // The new stream starts with the rest of the cut document. Had the parser kept its first half,
    // the two would join into a valid event for channel 1.
    const std::string second = first.substr(first.size() / 2) + Event("VMD", "channelID", 4, "active");
    streamsim::Feed(sim, "alerts", second);
    // Channel 4 comes after that remainder, so its arrival makes the absence of channel 1 below
    // conclusive.
    ASSERT_TRUE(loop.RunUntil([&]() { return sink->MotionStates().count(4) == 1; }));
    EXPECT_EQ(sink->MotionStates().count(1), 0u);

    // The sink's end ends the transfer and reports the close.
    int closed = observer.closed;
    sink.reset();
    EXPECT_EQ(observer.closed, closed + 1);
    EXPECT_TRUE(loop.RunUntil([&]() { return streamsim::Status(sim, "alerts").open == 0; }));
}

} // namespace
