// The device's part of the host's Analytics documents: each main-stream input's rules written, and
// the host's rules read back into the inputs.

#include "core/ipPluginInstance.h"
#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/DeviceAnalytics.h"
#include "tests/network/HostCapture.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>

namespace {

// Stream printing leaves out line breaks and indentation, so the result can be compared with a
// one-line literal.
std::string Print(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.Str();
}

class AnalyticsConfig : public ::testing::Test {
protected:
    // The results are not used; the calls are there to give the device its inputs. The first
    // argument is the input number and the second the stream, so input 0 has two streams here but
    // must be described once.
    AnalyticsConfig()
        : device(new CDevice(3))
    {
        device->GetInput(0, 0);
        device->GetInput(0, 1);
        device->GetInput(1, 0);
    }

    // Gives an empty string when the device added no element, so a comparison fails without a null
    // pointer being followed.
    std::string Describe()
    {
        TiXmlElement analytics("Analytics");
        device->AddAnalyticsDescription(&analytics);
        const TiXmlElement* element = analytics.FirstChildElement("Device");
        return element != nullptr ? Print(*element) : std::string();
    }

    // The document is gone when this returns, so the tests can see only what the device copied
    // from it.
    bool Apply(const std::string& xml, bool initial = false)
    {
        TiXmlDocument document;
        document.Parse(xml.c_str());
        return device->ApplyAnalyticsConfig(document.RootElement(), initial);
    }

    // Declared before the device, so it is built first and destroyed last, and also covers what
    // the device logs while it is being destroyed.
    hostcapture::Scope capture;
    std::unique_ptr<CDevice> device;
};

TEST_F(AnalyticsConfig, EachMainStreamInputIsDescribedWithItsRules)
{
    device->GetInput(1, 0)->AnalyticRules() = {AnalyticRule(2, "Line Cross", "", false, {}, {}, false, "")};
    // DevicesID holds the plugin instance's ID, which is looked up instead of being fixed in the
    // expected text.
    const std::string plugin = std::to_string(GetPluginInstance()->GetId());
    EXPECT_EQ("<Device Number=\"3\"><Input Number=\"0\" DevicesID=\"" + plugin +
                  "\" DeviceNumber=\"3\" InputNumber=\"0\" /><Input Number=\"1\" DevicesID=\"" + plugin +
                  "\" DeviceNumber=\"3\" InputNumber=\"1\"><Rule ID=\"2\" Name=\"Line Cross\" /></Input></Device>",
              Describe());
    // A null parent must be accepted without a crash.
    device->AddAnalyticsDescription(nullptr);
}

TEST_F(AnalyticsConfig, TheDescriptionsOwnRulesChangeNothingAndAChangeIsTakenOver)
{
    CInput* input = device->GetInput(1, 0);
    input->AnalyticRules() = {AnalyticRule(2, "Line Cross", "", false, {}, {}, false, ""),
                              AnalyticRule(5, "Intrusion", "", false, {}, {}, false, "cam")};
    // The description goes back in as it came out, which must neither count as a change nor alter
    // the rules.
    const std::string own = Describe();
    EXPECT_FALSE(Apply(own));
    EXPECT_EQ(own, Describe());

    // The received list replaces the old one and is not merged with it: two rules become the
    // single rule 6.
    EXPECT_TRUE(
        Apply("<Device Number=\"3\"><Input Number=\"1\"><Rule ID=\"6\" Name=\"Line Cross\"/></Input></Device>"));
    ASSERT_EQ(1u, input->AnalyticRules().size());
    EXPECT_EQ(6, input->AnalyticRules()[0].ID);

    // From the stored configuration the rules are taken over without counting as a change.
    EXPECT_FALSE(Apply("<Device><Input Number=\"1\"><Rule ID=\"7\" Name=\"Tampering\"/></Input></Device>", true));
    EXPECT_EQ("Tampering", input->AnalyticRules()[0].Name);
    // An Input element without rules empties that input's list.
    EXPECT_FALSE(Apply("<Device><Input Number=\"1\"/></Device>", true));
    EXPECT_TRUE(input->AnalyticRules().empty());
    EXPECT_FALSE(Apply("<Device/>"));
}

TEST_F(AnalyticsConfig, ANumberThatNamesNoInputMatchesNothing)
{
    // 4294967296 is 2^32 and would become input 0 if cut to 32 bits; "x" and the empty text would
    // also give 0 in a lenient conversion. 9 is a proper number, but the device has no such input.
    // The checks below make sure that no rule landed on input 0 or 1 by such a route.
    for (const char* number : {"x", "-1", "4294967296", "", "9"}) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(Apply(std::string("<Device><Input Number=\"") + number +
                           "\"><Rule ID=\"1\" Name=\"Defocus\"/></Input></Device>"));
    }
    EXPECT_FALSE(Apply("<Device><Input><Rule ID=\"1\" Name=\"Defocus\"/></Input></Device>"));
    EXPECT_TRUE(device->GetInput(0, 0)->AnalyticRules().empty());
    EXPECT_TRUE(device->GetInput(1, 0)->AnalyticRules().empty());
    // " 1" converts like the other number texts of host documents.
    EXPECT_TRUE(Apply("<Device><Input Number=\" 1\"><Rule ID=\"1\" Name=\"Defocus\"/></Input></Device>"));
}

TEST_F(AnalyticsConfig, AMalformedRuleIsLoggedAndSkippedWhileTheRestApplies)
{
    // The first rule fails on its ID and the third on an OSD that has only an ID. The good rule
    // between them and the one for input 1 must still arrive.
    EXPECT_TRUE(Apply("<Device><Input Number=\"0\"><Rule ID=\"x\" Name=\"Defocus\"/><Rule ID=\"1\" Name=\"Intrusion\"/>"
                      "<Rule ID=\"2\" Name=\"Tampering\"><OSD ID=\"1\"/></Rule></Input>"
                      "<Input Number=\"1\"><Rule ID=\"3\" Name=\"Exiting\"/></Input></Device>"));
    ASSERT_EQ(1u, device->GetInput(0, 0)->AnalyticRules().size());
    EXPECT_EQ("Intrusion", device->GetInput(0, 0)->AnalyticRules()[0].Name);
    ASSERT_EQ(1u, device->GetInput(1, 0)->AnalyticRules().size());
    EXPECT_EQ("Exiting", device->GetInput(1, 0)->AnalyticRules()[0].Name);
    // The rule error and the OSD error begin with the same words, so this one search text counts
    // both.
    size_t skipped = 0;
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketLog))
        skipped += s.level == 50 &&
                   s.text.find("Analytic rule of input 0 skipped: Invalid analytic rule") != std::string::npos;
    EXPECT_EQ(2u, skipped);
}

TEST(DeviceAnalyticEventNames, AlertTypesAndNamesComeFromTheTableButAnEmptyTypeIsNoEvent)
{
    const AnalyticEventNames names = DeviceAnalyticEventNames();
    // Event 0 is a real event, Line Cross, so callers must compare with kNone and not test for
    // zero. An unlisted, empty or null alert type gives kNone.
    EXPECT_EQ(2, names.IdByAlertType("shelteralarm"));
    EXPECT_EQ(0, names.IdByAlertType("linedetection"));
    EXPECT_EQ(int(AnalyticEventNames::kNone), names.IdByAlertType("VMD"));
    EXPECT_EQ(int(AnalyticEventNames::kNone), names.IdByAlertType(""));
    EXPECT_EQ(int(AnalyticEventNames::kNone), names.IdByAlertType(nullptr));
    EXPECT_EQ("Line Cross", names.Name(0));
    EXPECT_EQ("UNKNOWN", names.Name(11));
}

} // namespace
