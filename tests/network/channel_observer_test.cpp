#include "network/ChannelObserver.h"
#include "network/HttpChannel.h"

#include "HostCapture.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>

namespace {

// The attributes of the Device element of each status document sent, e.g. "Status=401" or
// "HttpStatus=2 Status=0", in order.
std::vector<std::string> Documents()
{
    std::vector<std::string> out;
    for (const auto& sent : hostcapture::OfType(HostPacketStatus)) {
        TiXmlDocument doc;
        doc.Parse(sent.text.c_str());
        const TiXmlElement* device = TiXmlHandle(&doc).FirstChild("Qarn").FirstChild("Devices").FirstChild("Device").ToElement();
        if (device == nullptr) {
            out.push_back("?" + sent.text);
            continue;
        }
        std::string text;
        for (const TiXmlAttribute* a = device->FirstAttribute(); a != nullptr; a = a->Next()) {
            std::string name = a->Name();
            if (name == "Time")
                continue;
            text += (text.empty() ? "" : " ") + name + "=" + a->Value();
        }
        out.push_back(text);
    }
    return out;
}

std::vector<int> LogLevels()
{
    std::vector<int> out;
    for (const auto& sent : hostcapture::OfType(HostPacketLog))
        out.push_back(sent.level);
    return out;
}

TEST(ConnectionStatusObserverTest, EveryChangeBetweenFailingAndWorkingIsAnnounced)
{
    struct Step {
        int code;  // 0: success
        const char* document;  // expected document, or "" for none
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"libcurl code and HTTP status", {{7, "Number=3 Status=2"}, {401, "Number=3 Status=401"}}},
        {"repeat sends one document", {{401, "Number=3 Status=401"}, {401, ""}}},
        {"401 success 401", {{401, "Number=3 Status=401"}, {0, "Number=3 HttpStatus=2 Status=0"}, {401, "Number=3 Status=401"}}},
        {"success 28 success", {{0, "Number=3 HttpStatus=2 Status=0"}, {28, "Number=3 Status=2"}, {0, "Number=3 HttpStatus=2 Status=0"}}},
        {"success 503 success", {{0, "Number=3 HttpStatus=2 Status=0"}, {503, "Number=3 Status=503"}, {0, "Number=3 HttpStatus=2 Status=0"}}},
        {"success twice", {{0, "Number=3 HttpStatus=2 Status=0"}, {0, ""}}},
        {"range edges", {{600, "Number=3 Status=600"}, {601, "Number=3 Status=2"}, {199, ""}}},
    };
    for (const Case& c : cases) {
        hostcapture::Scope capture;
        std::unique_ptr<ipcam::IChannelObserver> observer(ipcam::CreateChannelObserver("ConnectionStatus", 3));
        observer->SetName("Cam");
        std::vector<std::string> expected;
        for (const Step& s : c.steps) {
            if (s.code == 0)
                observer->OnConnected(2, "ISAPI/System/deviceInfo");
            else
                observer->OnError(2, "ISAPI/System/deviceInfo", true, uint16_t(s.code), "", 1);
            if (*s.document)
                expected.push_back(s.document);
        }
        EXPECT_EQ(Documents(), expected) << c.name;
    }
    hostcapture::Scope capture;
    ipcam::CConnectionStatusObserver observer(1);
    observer.SetName("Cam");
    observer.OnError(1, "path", false, 7, nullptr, 0);
    observer.OnError(1, "path", false, 7, nullptr, 0);
    observer.OnConnected(1, "path");
    auto logs = hostcapture::OfType(HostPacketLog);
    ASSERT_EQ(logs.size(), 3u) << "every failure is logged, repeated or not";
    EXPECT_EQ(logs[0].text, "Cam Network error 7 (Couldn't connect to server) from request path using scheme http.");
    EXPECT_EQ(logs[0].level, 25);
    EXPECT_EQ(logs[2].text, "Cam Connected using http.");
    observer.SetName("Cam2");
    EXPECT_FALSE(observer.IsConnected());
    EXPECT_EQ(observer.LastStatus(), -1);
}

TEST(ConnectedStateObserverTest, StreamStates)
{
    hostcapture::Scope capture;
    std::unique_ptr<ipcam::IChannelObserver> observer(ipcam::CreateChannelObserver("ConnectedState", 4));
    observer->SetName("Cam");
    observer->OnError(1, "ISAPI/Event/notification/alertStream", true, 7, nullptr, 0);
    observer->OnError(1, "ISAPI/Event/notification/alertStream", true, 7, nullptr, 0);
    observer->OnConnected(1, "p");
    observer->OnConnected(1, "p");
    observer->OnError(1, "p", true, 401, nullptr, 0);
    observer->OnConnected(1, "p");
    observer->OnClosed();
    observer->OnMessage("stream reopened");
    EXPECT_EQ(Documents(), (std::vector<std::string>{
                               "Number=4 Connected=0 Milliseconds=0 Status=2",
                               "Number=4 Connected=1 Milliseconds=0 Status=0",
                               "Number=4 Connected=0 Milliseconds=0 Status=401",
                               "Number=4 Connected=1 Milliseconds=0 Status=0",
                               "Number=4 Connected=0 Milliseconds=0 Status=0",
                           }));
    EXPECT_EQ(LogLevels(), (std::vector<int>{75, 25, 75, 25}));
    auto logs = hostcapture::OfType(HostPacketLog);
    EXPECT_EQ(logs[0].text, "Cam - network communication error 7 (Couldn't connect to server) in the metadata stream");
    EXPECT_EQ(logs[3].text, "Cam - stream reopened");
}

TEST(NetworkErrorTextTest, NamesLibcurlCodesLocalErrorsAndStatuses)
{
    const struct {
        uint16_t code;
        const char* text;
    } cases[] = {
        {7, "Couldn't connect to server"},
        {28, "Timeout was reached"},
        {60, "SSL peer certificate or SSH remote key was not OK"},
        {ipcam::LocalErrorChannelBusy, "channel busy"},
        {ipcam::LocalErrorExecutorFull, "request queue full"},
        {ipcam::LocalErrorStreamInactive, "stream inactive"},
        {401, "HTTP status"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(ipcam::NetworkErrorText(c.code), c.text) << c.code;
}

TEST(ChannelObserverFactoryTest, UnknownTypes)
{
    for (const char* type : {"connectionStatus", "ConnectedStat", ""}) {
        try {
            delete ipcam::CreateChannelObserver(type, 1);
            FAIL() << type;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string(type) + " is an unknown channel observer.");
        }
    }
}

} // namespace
