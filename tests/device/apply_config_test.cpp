// Applying the host's Device element to a device: enabled state, address with its per-device options,
// credentials and HTTP mode, and when the connection is rebuilt. The device's executor is never run,
// so nothing leaves the process; what the device would send is read from its request recorder.

#include "core/ipPluginInstance.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "network/DelayedExecutor.h"
#include "network/DeviceHttpChannel.h"
#include "tests/network/HostCapture.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The starting point for most tests. Several of them repeat it with one attribute changed, so that
// the result can be put down to that attribute.
const char kEnabled[] = "<Device Number=\"4\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"8081\" username=\"admin\" "
                        "password=\"pw\"/>";

// Holds one device with number 4, the executor it is given and the list its request recorder
// fills. Tests apply an element, call Pass to let the device act on it, and then look at its state
// and the recorded requests.
class ApplyConfig : public ::testing::Test {
protected:
    ApplyConfig()
    {
        device.reset(new CDevice(4));
        device->SetDelayedExecutor(&executor);
        device->SetRequestRecorder([this](const SRecordedRequest& r) { requests.push_back(r.method + " " + r.path); });
    }
    // The device must go first. Its recorder writes to requests, and it holds a pointer to
    // executor; requests is declared last and would otherwise be destroyed before the device.
    ~ApplyConfig() override { device.reset(); }

    // The parse check makes a typing error in a test's XML show up as such and not as odd
    // behaviour of the device. The document ends with this call, so the device has to copy what it
    // needs.
    bool Apply(const std::string& xml, bool initial = false)
    {
        TiXmlDocument document;
        document.Parse(xml.c_str());
        EXPECT_FALSE(document.Error()) << xml;
        return device->ApplyConfig(document.RootElement(), initial);
    }

    // Stands for one turn of the host's select loop. The device starts its pending work in FdSet;
    // the filled sets are thrown away, so no socket is served and no answer arrives.
    void Pass()
    {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        device->FdSet(&r, &w, &e);
    }

    // A device without a channel gives "none", so a test can compare the result without checking
    // for null first.
    std::string BaseUrl() const
    {
        return device->GetDeviceHttpChannel() != nullptr ? device->GetDeviceHttpChannel()->BaseUrl() : "none";
    }

    // Pairs the phase with the list state so that one comparison covers both, against kIdle or
    // kIdentifyPending.
    std::pair<int32_t, int32_t> State() const { return {device->GetPhase(), device->GetListState()}; }

    hostcapture::Scope capture;
    ipcam::CDelayedExecutor executor;
    std::unique_ptr<CDevice> device;
    std::vector<std::string> requests;
};

const std::pair<int32_t, int32_t> kIdle{CDevice::PhaseIdentify, CDevice::ListIdle};
const std::pair<int32_t, int32_t> kIdentifyPending{CDevice::PhaseIdentify, CDevice::ListPending};

TEST_F(ApplyConfig, ANullElementDoesNothing)
{
    // The log name stays "()" because no address was taken; a configured device shows its host
    // between the brackets.
    EXPECT_FALSE(device->ApplyConfig(nullptr, true));
    EXPECT_EQ("()", device->GetLogName());
}

TEST_F(ApplyConfig, ADeviceWithoutEnabledStaysDisabledAndGetsNoChannels)
{
    // The new address counts as a change although the device stays disabled. It is stored, but no
    // channel is built and the next pass sends nothing.
    EXPECT_TRUE(Apply("<Device Number=\"4\" ipAddress=\"10.0.0.5\" Port=\"80\"/>"));
    EXPECT_FALSE(device->IsEnabled());
    EXPECT_EQ("10.0.0.5", device->Endpoint().host);
    EXPECT_EQ(nullptr, device->GetHttpChannel());
    EXPECT_EQ(nullptr, device->GetDeviceHttpChannel());
    Pass();
    EXPECT_TRUE(requests.empty());
}

TEST_F(ApplyConfig, AnEnabledDeviceGetsItsChannelsAndIsIdentifiedOnTheNextPass)
{
    // Here the initial flag does not suppress the change result. Applying only builds the channels
    // and marks the reconfiguration as pending; the identify request goes out in the pass below,
    // which moves the list state from idle to pending.
    EXPECT_TRUE(Apply(kEnabled, true));
    EXPECT_TRUE(device->IsEnabled());
    EXPECT_NE(nullptr, device->GetHttpChannel());
    EXPECT_EQ("http://127.0.0.1:8081/", BaseUrl());
    EXPECT_EQ("admin", device->Credentials().userName);
    EXPECT_EQ("pw", device->Credentials().password);
    EXPECT_EQ(kIdle, State());
    EXPECT_TRUE(device->IsReconfigurePending());
    EXPECT_TRUE(device->IsStarting());
    EXPECT_EQ("(127.0.0.1)", device->GetLogName());

    Pass();
    EXPECT_EQ(std::vector<std::string>{"GET ISAPI/System/deviceInfo"}, requests);
    EXPECT_EQ(kIdentifyPending, State());
    EXPECT_FALSE(device->IsReconfigurePending());
}

TEST_F(ApplyConfig, TheSameElementAgainChangesNothingAndKeepsTheConnection)
{
    ASSERT_TRUE(Apply(kEnabled));
    Pass();
    // The addresses of the channel and the list are kept to show that the same objects stay in
    // use, and not equal new ones. A rebuild here would break off the identification that is under
    // way.
    ipcam::CDeviceHttpChannel* channel = device->GetDeviceHttpChannel();
    const void* list = device->GetRequestList().get();
    EXPECT_FALSE(Apply(kEnabled));
    EXPECT_EQ(channel, device->GetDeviceHttpChannel());
    EXPECT_EQ(list, device->GetRequestList().get()) << "the running list goes on";
    EXPECT_EQ(kIdentifyPending, State());
    EXPECT_FALSE(device->IsReconfigurePending());
}

TEST_F(ApplyConfig, AnotherHttpConfigRebuildsTheConnectionTheSameKeepsIt)
{
    ASSERT_TRUE(Apply(kEnabled));
    Pass();
    // Only HttpConfig is added. The mode 3 changes the scheme to https, while the port stays 8081.
    const std::string https = "<Device Number=\"4\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"8081\" "
                              "username=\"admin\" password=\"pw\" HttpConfig=\"3\"/>";
    EXPECT_TRUE(Apply(https));
    EXPECT_EQ(3, device->GetHttpConfig());
    EXPECT_EQ("https://127.0.0.1:8081/", BaseUrl());
    EXPECT_EQ(kIdle, State());
    EXPECT_TRUE(device->IsReconfigurePending());
    EXPECT_EQ(nullptr, device->GetRequestList()) << "the old list is dropped";

    // The pass uses up the pending reconfiguration, so the check after the repeated element shows
    // whether that element caused a new one.
    Pass();
    EXPECT_FALSE(device->IsReconfigurePending());
    EXPECT_FALSE(Apply(https)) << "the element repeated by the host changes nothing";
    EXPECT_FALSE(device->IsReconfigurePending());
}

TEST_F(ApplyConfig, DisablingDropsTheChannelsButKeepsTheHttpMode)
{
    ASSERT_TRUE(Apply("<Device Number=\"4\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"8443\" HttpConfig=\"3\"/>"));
    Pass();
    // Drops the identify request of the first pass, so that whatever is recorded from here on was
    // sent while the device was disabled.
    requests.clear();
    // This element has no HttpConfig, and a missing one leaves the stored mode alone. That is why
    // enabling the device again further down, also without the attribute, gives an https address.
    EXPECT_TRUE(Apply("<Device Number=\"4\" Enabled=\"0\" ipAddress=\"127.0.0.1\" Port=\"8443\"/>"));
    EXPECT_FALSE(device->IsEnabled());
    EXPECT_EQ(3, device->GetHttpConfig()) << "an HTTPS-only device stays HTTPS-only";
    EXPECT_EQ(nullptr, device->GetHttpChannel());
    EXPECT_EQ(nullptr, device->GetDeviceHttpChannel());
    Pass();
    // Even a request made directly must not be recorded while the device has no channel.
    device->SendGet("System/time", [](TiXmlHandle) { return false; });
    EXPECT_TRUE(requests.empty());

    EXPECT_TRUE(Apply("<Device Number=\"4\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"8443\"/>"));
    EXPECT_EQ("https://127.0.0.1:8443/", BaseUrl());
    Pass();
    EXPECT_EQ(std::vector<std::string>{"GET ISAPI/System/deviceInfo"}, requests);
}

// An address with its options and the decisions expected from it. For apiOverride, 0 means no
// choice, 1 legacy and 2 isapi; for timeZoneMode, 0 means no choice, 1 camera and 2 server.
struct OptionCase {
    const char* address;
    int32_t apiOverride;
    uint32_t bank;
    bool keepOsd;
    int32_t timeZoneMode;
};

TEST_F(ApplyConfig, OptionsAfterTheAddressDecideTheDevicesApiBankOverlayAndTimeZone)
{
    // The cases run in order on one device, so each also shows that options missing from the new
    // address fall back to their defaults: bank 3 from the first case is 1 again in the second. An
    // unusable value does the same, as with bank 7 and support "other".
    const OptionCase cases[] = {
        {"127.0.0.1#support=isapi#bank=3", 2, 3, true, 0},
        {"127.0.0.1#support=legacy#osd_override=on#timezone=server", 1, 1, false, 2},
        {"127.0.0.1#bank=7", 0, 1, true, 0},
        {"127.0.0.1#timezone=camera#transport=tcp", 0, 1, true, 1},
        {"127.0.0.1#support=other#unknown=1", 0, 1, true, 0},
        {"127.0.0.1", 0, 1, true, 0},
    };
    for (const OptionCase& c : cases) {
        Apply(std::string("<Device Number=\"4\" Enabled=\"1\" ipAddress=\"") + c.address + "\" Port=\"80\"/>");
        EXPECT_EQ(c.apiOverride, device->GetApiOverride()) << c.address;
        EXPECT_EQ(c.bank, device->GetBank()) << c.address;
        EXPECT_EQ(c.keepOsd, device->IsKeepOsd()) << c.address;
        EXPECT_EQ(c.timeZoneMode, device->GetTimeZoneMode()) << c.address;
        EXPECT_EQ("127.0.0.1", device->Endpoint().host) << c.address;
    }
    // The option map keeps what it was given, also from earlier addresses.
    EXPECT_EQ("tcp", device->Options().at("transport"));
    EXPECT_EQ("camera", device->Options().at("timezone"));
    // Unlike transport, a name the device does not know is not put into the map.
    EXPECT_EQ(0u, device->Options().count("unknown"));
}

TEST_F(ApplyConfig, AnUnchangedAddressLeavesTheOptionDecisionsAlone)
{
    const std::string element =
        "<Device Number=\"4\" Enabled=\"1\" ipAddress=\"127.0.0.1#bank=3#support=legacy\" Port=\"80\"/>";
    Apply(element);
    // These values differ from what the address asks for, bank 3 and override 1. If the options
    // were evaluated again for the unchanged address, both would jump back.
    device->SetBank(2);
    device->SetApiOverride(0);
    EXPECT_FALSE(Apply(element));
    EXPECT_EQ(2u, device->GetBank());
    EXPECT_EQ(0, device->GetApiOverride());
}

TEST_F(ApplyConfig, NewCredentialsRebuildTheConnectionAndRestartTheInputs)
{
    ASSERT_TRUE(Apply(kEnabled));
    Pass();
    CInput* input = device->GetInput(0, 0);
    // Puts the input into the state of a running one, so that the restart has something to change:
    // the RTSP port must fall back to 0 and the restart count must rise by one.
    input->SetSettingsApplied(true);
    input->SetRtspPort(554);
    const uint32_t restarts = input->RestartCount();

    EXPECT_TRUE(Apply("<Device Number=\"4\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"8081\" username=\"admin\" "
                      "password=\"other\"/>"));
    EXPECT_EQ("other", device->Credentials().password);
    EXPECT_TRUE(device->IsReconfigurePending());
    EXPECT_EQ(kIdle, State());
    EXPECT_EQ(restarts + 1, input->RestartCount());
    EXPECT_EQ(0u, input->GetRtspPort());
    EXPECT_TRUE(input->IsSettingsApplied()) << "restarted with the new credentials";
    EXPECT_TRUE(device->IsRestartInputsPending());
    EXPECT_NE(nullptr, device->GetDeviceHttpChannel());
}

TEST_F(ApplyConfig, AHostDocumentMarksTheDeviceAsHostConfigured)
{
    // Taking a host document adds 4 to the mode and keeps what was set, so 2 becomes 6. The second
    // device reads the same element as initial configuration, and its mode stays 0.
    device->SetConfigMode(2);
    Apply(kEnabled);
    EXPECT_EQ(6u, device->GetConfigMode());

    CDevice fromFile(5);
    fromFile.SetDelayedExecutor(&executor);
    TiXmlDocument document;
    document.Parse(kEnabled);
    fromFile.ApplyConfig(document.RootElement(), true);
    EXPECT_EQ(0u, fromFile.GetConfigMode());
}

TEST_F(ApplyConfig, TheOemTextIsTakenWithoutCountingAsAChange)
{
    ASSERT_TRUE(Apply(kEnabled));
    // The same connection values with an OEM added. The text is stored, yet the result is false,
    // so the return value alone does not tell whether anything was taken over.
    EXPECT_FALSE(Apply("<Device Number=\"4\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"8081\" username=\"admin\" "
                       "password=\"pw\" OEM=\"OstrelStandardIN\"/>"));
    EXPECT_EQ("OstrelStandardIN", device->GetOem());
    EXPECT_FALSE(device->ServerManagesTimeZone()) << "that OEM keeps its own time zone";
}

TEST_F(ApplyConfig, AnUnusableAttributeIsLoggedAndTheRestStillApplies)
{
    // "yes" is not a usable flag, so Enabled keeps its earlier value, which is false for a new
    // device. The result is still true because the address and user name changed.
    EXPECT_TRUE(Apply("<Device Number=\"4\" Enabled=\"yes\" ipAddress=\"10.0.0.9\" Port=\"81\" username=\"u\"/>"));
    EXPECT_FALSE(device->IsEnabled());
    EXPECT_EQ("10.0.0.9", device->Endpoint().host);
    EXPECT_EQ(81, device->Endpoint().port);
    EXPECT_EQ("u", device->Credentials().userName);
    bool logged = false;
    // Looks for the attribute's name anywhere in the log texts, so the wording of the message is
    // free to change.
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketLog))
        logged = logged || s.text.find("Enabled") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(ApplyConfig, ReconfiguringARunningDeviceTearsItsAlertStreamDown)
{
    ASSERT_TRUE(Apply(kEnabled));
    Pass();
    // As if the device had been identified and had read its settings.
    device->SetDeviceType(1);
    // Phase and list state are set by hand because no answer ever arrives in these tests. With
    // them the device no longer counts as starting, and StartStreaming creates the event sink that
    // the new address must remove again.
    device->SetPhase(CDevice::PhaseRunning);
    device->SetListState(CDevice::ListDone);
    device->StartStreaming();
    ASSERT_NE(nullptr, device->GetEventSink());
    EXPECT_FALSE(device->IsStarting());

    // Only the host differs from the element applied before. Apart from the stream objects, the
    // device type must go back to 0, since another device may answer at the new address.
    EXPECT_TRUE(Apply("<Device Number=\"4\" Enabled=\"1\" ipAddress=\"127.0.0.2\" Port=\"8081\" username=\"admin\" "
                      "password=\"pw\"/>"));
    EXPECT_EQ(nullptr, device->GetEventSink());
    EXPECT_EQ(nullptr, device->GetContinuousChannel());
    EXPECT_EQ(nullptr, device->GetConnectedStateObserver());
    EXPECT_EQ(0, device->GetDeviceType());
    EXPECT_TRUE(device->IsStarting());
    EXPECT_EQ("http://127.0.0.2:8081/", BaseUrl());
}

} // namespace

namespace {

// The device's element of the description is what the configuration file keeps, so applying it to a
// new device must give the same connection settings.
TEST_F(ApplyConfig, TheDescribedElementReadsBackAsTheSameConnection)
{
    EXPECT_EQ(nullptr, device->AddDescription(nullptr));
    ASSERT_TRUE(Apply("<Device Number=\"4\" Enabled=\"1\" ipAddress=\"127.0.0.1#support=legacy#bank=2\" Port=\"8081\" "
                      "HttpConfig=\"3\" username=\"admin\" password=\"pw\" OEM=\"brand\"/>"));
    // Nothing answers in this test, so the values that would come from the device are set here.
    // They must appear in the description as Name, Serial, Firmware and the Video element's
    // Inputs.
    device->SetModel("DS-2CD2142FWD");
    device->SetMacAddress("44:19:b6:00:00:01");
    device->SetFirmware("V5.4.5 Build 170124");
    device->SetVideoInputCount(1);

    TiXmlElement devices("Devices");
    TiXmlElement* element = device->AddDescription(&devices);
    ASSERT_NE(nullptr, element);
    // The returned element sits inside the parent that was passed in, so it can be used only as
    // long as that parent exists.
    EXPECT_EQ(element, devices.FirstChildElement("Device"));
    const std::pair<const char*, const char*> expected[] = {
        {"Number", "4"},
        {"Enabled", "1"},
        {"Port", "8081"},
        {"HttpConfig", "3"},
        {"username", "admin"},
        {"password", "pw"},
        {"OEM", "brand"},
        {"Name", "DS-2CD2142FWD"},
        {"Serial", "44:19:b6:00:00:01"},
        {"Firmware", "V5.4.5 Build 170124"},
    };
    for (const auto& attribute : expected) {
        // A missing attribute gives a null pointer, which must not reach the string comparison
        // below.
        ASSERT_NE(nullptr, element->Attribute(attribute.first)) << attribute.first;
        EXPECT_EQ(std::string(attribute.second), element->Attribute(attribute.first)) << attribute.first;
    }
    // The options are searched for one by one, so their order in the text is left open.
    const std::string address = element->Attribute("ipAddress");
    EXPECT_EQ(0u, address.find("127.0.0.1#"));
    EXPECT_NE(std::string::npos, address.find("#support=legacy"));
    EXPECT_NE(std::string::npos, address.find("#bank=2"));
    ASSERT_NE(nullptr, element->FirstChildElement("Video"));
    EXPECT_EQ(std::string("1"), element->FirstChildElement("Video")->Attribute("Inputs"));

    // A fresh device with the same number takes the element as initial configuration. Matching
    // host, port, options and base URL show that the description loses nothing the connection
    // needs; override 1 and bank 2 show that the options were also evaluated again, and not just
    // stored as text.
    CDevice copy(4);
    copy.SetDelayedExecutor(&executor);
    EXPECT_TRUE(copy.ApplyConfig(element, true));
    EXPECT_TRUE(copy.IsEnabled());
    EXPECT_EQ(device->Endpoint().host, copy.Endpoint().host);
    EXPECT_EQ(device->Endpoint().port, copy.Endpoint().port);
    EXPECT_EQ(device->Endpoint().OptionsText(), copy.Endpoint().OptionsText());
    EXPECT_EQ(1, copy.GetApiOverride());
    EXPECT_EQ(2u, copy.GetBank());
    EXPECT_EQ(3, copy.GetHttpConfig());
    EXPECT_EQ("admin", copy.Credentials().userName);
    EXPECT_EQ("pw", copy.Credentials().password);
    EXPECT_EQ("brand", copy.GetOem());
    ASSERT_NE(nullptr, copy.GetDeviceHttpChannel());
    EXPECT_EQ(device->GetDeviceHttpChannel()->BaseUrl(), copy.GetDeviceHttpChannel()->BaseUrl());
}

} // namespace
