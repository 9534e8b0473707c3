// Through the plug-in library as the host loads it: every description the host receives is also
// Torvane.xml, with the password only in the host's enciphered form, and a restart from that file
// brings every device back with the same description.

#include "tests/device/PluginFixture.h"
#include "tests/device/SimulatedDevice.h"
#include "tests/device/XmlTestSupport.h"
#include "tests/network/StreamSim.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

const uint32_t kDescriptionType = 0x100;

// The Device elements of a description document by number, each printed on one line, without what the
// streams' settings decide (the configuration file's stream settings are the per-input half of applying
// a configuration; the in-process round trip compares them once they are applied).
std::map<std::string, std::string> DeviceElements(const std::string& text)
{
    std::map<std::string, std::string> out;
    TiXmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement* devices =
        document.RootElement() != nullptr ? document.RootElement()->FirstChildElement("Devices") : nullptr;
    for (const TiXmlElement* d = devices != nullptr ? devices->FirstChildElement("Device") : nullptr; d != nullptr;
         d = d->NextSiblingElement("Device")) {
        TiXmlElement copy(*d);
        StripStreamSettings(copy);
        out[d->Attribute("Number") != nullptr ? d->Attribute("Number") : "?"] = Print(copy);
    }
    return out;
}

class DescriptionRestart : public plugintest::PluginFixture {
protected:
    std::string LastDescription() const
    {
        std::string last;
        for (const testhost::Packet& p : host.Packets())
            if (p.Type() == kDescriptionType && p.data.find("<Devices") != std::string::npos)
                last = p.data;
        return last;
    }

    size_t DescriptionCount() const { return CountPackets(kDescriptionType, "<Devices"); }

    // Until both devices are described by model and no further description came for a while.
    std::string SettledDescription(const char* first, const char* second)
    {
        const auto start = std::chrono::steady_clock::now();
        size_t seen = 0;
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            const size_t count = DescriptionCount();
            if (count != seen) {
                seen = count;
                quietSince = std::chrono::steady_clock::now();
            }
            const std::string last = LastDescription();
            const bool both = last.find(first) != std::string::npos && last.find(second) != std::string::npos;
            if (both && streamsim::Status(sim, "alerts").open >= 2 &&
                std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(1500))
                return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::string();
    }

    std::string SavedFile() const
    {
        std::ifstream in(folder + "/Torvane.xml");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The password attribute of a device in the saved file; empty when there is none.
    std::string SavedPassword(int number) const
    {
        TiXmlDocument document;
        document.Parse(SavedFile().c_str());
        const TiXmlElement* root = document.RootElement();
        const TiXmlElement* devices = root != nullptr ? root->FirstChildElement("Devices") : nullptr;
        for (const TiXmlElement* d = devices != nullptr ? devices->FirstChildElement("Device") : nullptr; d != nullptr;
             d = d->NextSiblingElement("Device")) {
            int n = 0;
            if (d->QueryIntAttribute("Number", &n) == TIXML_SUCCESS && n == number && d->Attribute("password"))
                return d->Attribute("password");
        }
        return std::string();
    }

    static size_t Count(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    void Restart()
    {
        host.Close();
        host.JoinRead();
        host.Unload();
        host.ClearPackets();
        host.Load();
        host.Open();
        host.StartRead();
    }
};

TEST_F(DescriptionRestart, EveryDeviceComesBackFromTheSavedFileWithTheSameDescription)
{
    std::string rules = simdevice::Rules({"isapi_camera", "legacy_camera"}, "/ISAPI/Event/notification/alertStream");
    rules.insert(1, simdevice::AlertRule("/Event/notification/alertStream") + ",");
    sim.Rules(rules);
    const std::string port = std::to_string(sim.HttpPort());
    ASSERT_TRUE(Configure(simdevice::DeviceElement(sim.HttpPort()) +
                          "<Device Number=\"2\" Enabled=\"1\" ipAddress=\"127.0.0.1#support=legacy\" Port=\"" + port +
                          "\" username=\"operator\" password=\"p@ss:word\"/>"));
    const std::string before = SettledDescription("DS-2CD2142FWD", "DS-2CD852");
    ASSERT_FALSE(before.empty()) << "the two devices were never described";

    // The host got the clear passwords it asks for; the file holds only the host's enciphered form.
    EXPECT_NE(std::string::npos, before.find("password=\"secret\""));
    EXPECT_NE(std::string::npos, before.find("password=\"p@ss:word\""));
    const std::string saved = SavedFile();
    EXPECT_EQ(DeviceElements(before), DeviceElements(LastDescription()));
    EXPECT_EQ(std::string::npos, saved.find("secret")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("p@ss:word")) << saved;
    EXPECT_NE("", SavedPassword(2)) << saved;
    EXPECT_EQ(2u, Count(saved, "encrypt=\"")) << "both passwords in the host's enciphered form\n" << saved;
    for (const std::string& line : host.LogLines()) {
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
        EXPECT_EQ(std::string::npos, line.find("p@ss:word")) << line;
    }

    // A change is described and saved at once.
    ASSERT_TRUE(Configure("<Device Number=\"2\" username=\"operator\" password=\"changed\"/>"));
    ASSERT_TRUE(WaitForPackets(kDescriptionType, "password=\"changed\""));
    const std::string enciphered = SavedPassword(2);
    for (int i = 0; i < 250 && SavedPassword(2) == enciphered; ++i)
        usleep(20000);
    const std::string file = SavedFile();
    EXPECT_NE(enciphered, SavedPassword(2)) << "the change was not saved\n" << file;
    EXPECT_EQ(std::string::npos, file.find("changed")) << file;
    const std::string changed = SettledDescription("DS-2CD2142FWD", "DS-2CD852");
    ASSERT_FALSE(changed.empty());

    // The plug-in starts again from the file: both devices are made, connect and describe themselves
    // as they did.
    const int streamsBefore = streamsim::Status(sim, "alerts").openings;
    Restart();
    for (int i = 0; i < 750 && streamsim::Status(sim, "alerts").openings < streamsBefore + 2; ++i)
        usleep(20000);
    const std::string after = SettledDescription("DS-2CD2142FWD", "DS-2CD852");
    ASSERT_FALSE(after.empty()) << "the devices did not come back";
    const std::map<std::string, std::string> expected = DeviceElements(changed);
    const std::map<std::string, std::string> got = DeviceElements(after);
    ASSERT_EQ(2u, got.size()) << after;
    EXPECT_EQ(expected.at("1"), got.at("1"));
    EXPECT_EQ(expected.at("2"), got.at("2"));
    EXPECT_EQ(std::string::npos, SavedFile().find("changed"));
}

} // namespace
