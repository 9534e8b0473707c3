/*
 * Drives the channel observers through the calls a channel makes (OnError, OnConnected, OnClosed,
 * OnMessage, OnTlsFailure) and compares what they send to the host. No network is involved:
 * hostcapture records the packets, and Documents() and LogLevels() turn them into plain lists.
 * Comparing whole lists also catches a document too many, which matters because the rule under
 * test is that only changes are announced. The remaining tests pin down the fixed texts, the
 * factory's type names and the advice given for TLS failures.
 */
#include "network/ChannelObserver.h"
#include "network/TlsFailure.h"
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
        const TiXmlElement* device =
            TiXmlHandle(&doc).FirstChild("Qarn").FirstChild("Devices").FirstChild("Device").ToElement();
        // Text without the Qarn/Devices/Device path is returned raw behind a "?", so the
        // comparison fails with the text visible instead of a null pointer being dereferenced
        // below.
        if (device == nullptr) {
            out.push_back("?" + sent.text);
            continue;
        }
        std::string text;
        for (const TiXmlAttribute* a = device->FirstAttribute(); a != nullptr; a = a->Next()) {
            std::string name = a->Name();
            // Time is skipped so that the expected strings can be constants.
            if (name == "Time")
                continue;
            // The separator is left out before the first attribute: Number=3 and Status=401 give
            // "Number=3 Status=401".
            text += (text.empty() ? "" : " ") + name + "=" + a->Value();
        }
        out.push_back(text);
    }
    return out;
}

// Levels in sending order; comparing the whole list also fixes the number of log lines.
std::vector<int> LogLevels()
{
    std::vector<int> out;
    for (const auto& sent : hostcapture::OfType(HostPacketLog))
        out.push_back(sent.level);
    return out;
}

// Runs step tables on a fresh observer each and compares all documents at the end, so a step
// marked "" fails the case if it sends something after all. The part behind the loop checks the
// log lines and the effect of renaming.
TEST(ConnectionStatusObserverTest, EveryChangeBetweenFailingAndWorkingIsAnnounced)
{
    struct Step {
        int code;             // 0: success
        const char* document; // expected document, or "" for none
    };
    // Libcurl codes such as 7 and 28 are reported as Status=2, HTTP statuses as themselves. The
    // last case walks the border: 600 is still passed on, 601 becomes 2, and 199 sends nothing
    // because it too counts as 2, which was announced just before.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"libcurl code and HTTP status", {{7, "Number=3 Status=2"}, {401, "Number=3 Status=401"}}},
        {"repeat sends one document", {{401, "Number=3 Status=401"}, {401, ""}}},
        {"401 success 401",
         {{401, "Number=3 Status=401"}, {0, "Number=3 HttpStatus=2 Status=0"}, {401, "Number=3 Status=401"}}},
        {"success 28 success",
         {{0, "Number=3 HttpStatus=2 Status=0"}, {28, "Number=3 Status=2"}, {0, "Number=3 HttpStatus=2 Status=0"}}},
        {"success 503 success",
         {{0, "Number=3 HttpStatus=2 Status=0"}, {503, "Number=3 Status=503"}, {0, "Number=3 HttpStatus=2 Status=0"}}},
        {"success twice", {{0, "Number=3 HttpStatus=2 Status=0"}, {0, ""}}},
        {"range edges", {{600, "Number=3 Status=600"}, {601, "Number=3 Status=2"}, {199, ""}}},
    };
    for (const Case& c : cases) {
        // A new scope for each case keeps the documents of earlier cases out of Documents().
        hostcapture::Scope capture;
        // The factory hands over a raw owning pointer; the 3 comes back as Number=3.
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
    // The concrete type is used from here on because IsConnected and LastStatus are read on it.
    hostcapture::Scope capture;
    ipcam::CConnectionStatusObserver observer(1);
    observer.SetName("Cam");
    // A failure may come without a body: null with size 0 is valid input.
    observer.OnError(1, "path", false, 7, nullptr, 0);
    observer.OnError(1, "path", false, 7, nullptr, 0);
    observer.OnConnected(1, "path");
    auto logs = hostcapture::OfType(HostPacketLog);
    ASSERT_EQ(logs.size(), 3u) << "every failure is logged, repeated or not";
    EXPECT_EQ(logs[0].text, "Cam Network error 7 (Couldn't connect to server) from request path using scheme http.");
    EXPECT_EQ(logs[0].level, 25);
    EXPECT_EQ(logs[2].text, "Cam Connected using http.");
    // A new name makes the observer forget its state. The last call above was a success, yet it
    // now counts as not connected with status -1, so the next result is a change again.
    observer.SetName("Cam2");
    EXPECT_FALSE(observer.IsConnected());
    EXPECT_EQ(observer.LastStatus(), -1);
}

// Eight calls send five documents: the second of two equal failures or successes adds none, and
// neither does OnMessage, which only logs. OnClosed is a change to Connected=0, but with Status=0
// because nothing failed.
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
    // Four lines for eight calls: the first is the failed connection at level 75, the last the
    // message at level 25, as the texts below confirm.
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
    // STREQ compares the characters; comparing the two const char pointers with EQ would only
    // compare addresses.
    for (const auto& c : cases)
        EXPECT_STREQ(ipcam::NetworkErrorText(c.code), c.text) << c.code;
}

// Type names must match exactly: the first differs from a valid name only in case, the second is a
// valid name cut short by one letter.
TEST(ChannelObserverFactoryTest, UnknownTypes)
{
    for (const char* type : {"connectionStatus", "ConnectedStat", ""}) {
        try {
            // If the factory did accept the name, the object is freed here before FAIL reports it.
            delete ipcam::CreateChannelObserver(type, 1);
            FAIL() << type;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string(type) + " is an unknown channel observer.");
        }
    }
}

} // namespace

// Which libcurl results are explained as TLS refusals, and with which advice.
TEST(TlsFailureTest, CodesAndTheirAdvice)
{
    struct Case {
        uint16_t code;
        const char* advice; // null: not a TLS failure
    } cases[] = {
        {60, "TORVANE_CA_FILE"},
        {51, "TORVANE_CA_FILE"},
        {83, "TORVANE_CA_FILE"},
        {91, "TORVANE_CA_FILE"},
        {58, "ca-certificates"},
        {77, "ca-certificates"},
        {82, "ca-certificates"},
        {35, "TLS 1.2"},
        {7, nullptr},
        {28, nullptr},
        {56, nullptr},
        {401, nullptr},
        {0, nullptr},
    };
    // The advice is searched as a part of the remedy, so the wording around it may change without
    // touching the table.
    for (const Case& c : cases) {
        const char* remedy = ipcam::TlsFailureRemedy(c.code);
        if (c.advice == nullptr) {
            EXPECT_EQ(remedy, nullptr) << c.code;
            // Leaves before the std::string below is built, which must not happen from null.
            continue;
        }
        ASSERT_NE(remedy, nullptr) << c.code;
        EXPECT_NE(std::string(remedy).find(c.advice), std::string::npos) << c.code << ": " << remedy;
    }
    // Only 35 of these two counts as a handshake failure, although both have a remedy; the mode 2
    // channel tests likewise fall back to HTTP after 35 and not after 60.
    EXPECT_TRUE(ipcam::IsTlsHandshakeFailure(35));
    EXPECT_FALSE(ipcam::IsTlsHandshakeFailure(60));
    // libcurl's generic text stands in when its error buffer is empty.
    EXPECT_EQ(ipcam::TlsFailureLine("cam", 60, "", false)
                  .rfind("cam - HTTPS refused: libcurl error 60 (SSL peer certificate", 0),
              0u);
}

// Once per device and change: again only after a success, or for a different failure.
TEST(TlsFailureTest, EachObserverExplainsARefusalOncePerChange)
{
    ipcam::CConnectionStatusObserver requests(2);
    ipcam::CConnectedStateObserver stream(2);
    // Both observers run the same script through the common interface, so they have to agree on
    // when a refusal is repeated.
    for (ipcam::IChannelObserver* observer :
         {static_cast<ipcam::IChannelObserver*>(&requests), static_cast<ipcam::IChannelObserver*>(&stream)}) {
        hostcapture::Scope capture;
        observer->SetName("10.1.2.3");
        observer->OnTlsFailure(60, "SSL certificate problem: self-signed certificate", false);
        observer->OnTlsFailure(60, "SSL certificate problem: self-signed certificate", false);
        observer->OnTlsFailure(35, "wrong version number", true);
        observer->OnConnected(1, "p");
        observer->OnTlsFailure(35, "wrong version number", true);
        // Setting the name it already has is enough to make the observer explain the same failure
        // again.
        observer->SetName("10.1.2.3");
        observer->OnTlsFailure(35, "wrong version number", true);
        std::vector<std::string> lines;
        // Only the refusal lines count here; whatever else OnConnected may log is filtered out.
        for (const auto& sent : hostcapture::OfType(HostPacketLog))
            if (sent.level == LogError && sent.text.find("HTTPS refused") != std::string::npos)
                lines.push_back(sent.text);
        // Five failures give four lines: 60 is explained, its repeat is not, 35 is a different
        // failure, and 35 is explained twice more, after the success and after SetName.
        ASSERT_EQ(lines.size(), 4u);
        // rfind with position 0 can only match at the start, so a result of 0 means "begins with".
        EXPECT_EQ(lines[0].rfind("10.1.2.3 - HTTPS refused: libcurl error 60 (SSL certificate problem: self-signed "
                                 "certificate). To trust the camera",
                                 0),
                  0u)
            << lines[0];
        // Passing true as the last argument of OnTlsFailure makes the line end with the move to
        // plain HTTP instead of the advice on trusting the camera.
        EXPECT_NE(lines[1].find("plain HTTP, offering only Digest"), std::string::npos) << lines[1];
        EXPECT_EQ(lines[2], lines[1]) << "announced again after the success in between";
        EXPECT_EQ(lines[3], lines[1]) << "and after the device was renamed";
    }
}
