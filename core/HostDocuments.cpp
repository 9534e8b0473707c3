/*
 * Turns host XML documents into calls on devices, and device state back into XML. At opening,
 * ipManager announces its module, loads the saved file, creates the devices it lists, then sends a
 * description and saves it under the same name, so that file is the next opening's input. Later
 * documents either change devices or server-wide settings through ApplyConfig, or carry commands
 * through HandleWrite. Sections are mostly filtered by plug-in id, and device numbers from 1 map
 * to slots from 0 in the shared device table.
 */
#include "core/HostDocuments.h"

#include "core/Utilities.h"
#include "core/XmlFile.h"
#include "core/ipDevice.h"
#include "core/ipManager.h"
#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"

#include <tinyxml.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

// A missing element, a missing ID or text that is not a number counts as no match, so a section
// must name this plug-in to be used.
bool IdMatches(const TiXmlElement* element, uint32_t pluginId)
{
    const char* id = element ? element->Attribute("ID") : nullptr;
    if (id == nullptr)
        return false;
    std::istringstream in(id);
    uint32_t value = 0;
    if (!(in >> value))
        return false;
    return value == pluginId;
}

// Returns 0 for a missing, non-numeric or out-of-range Number. Since valid numbers start at 1, 0
// can stand for "none", and no unchecked number becomes an array index.
int DeviceNumberOf(const TiXmlElement* element)
{
    int number = 0;
    if (element == nullptr || element->QueryIntAttribute("Number", &number) != TIXML_SUCCESS)
        return 0;
    return number >= 1 && number <= ipManager::kDeviceSlots ? number : 0;
}

// Leaves seconds untouched on failure. Reading stops at the first character that is not part of
// the number, so "30s" gives 30; the range is checked later by StoreSecondsPerConnect.
bool ReadSecondsPerConnect(const char* text, int32_t& seconds)
{
    if (text == nullptr)
        return false;
    std::istringstream in(text);
    int32_t value = 0;
    if (!(in >> value))
        return false;
    seconds = value;
    return true;
}

// Accepts 32 hex digits, or 36 characters with dashes, either form optionally in braces; anything
// else throws std::runtime_error. Bytes are stored in the order they are written, with no swapping
// of the leading groups.
ipcam::StorageGuid ParseUuid(const std::string& text)
{
    const std::runtime_error invalid("invalid uuid string");
    std::string body = text;
    if (!body.empty() && body.front() == '{') {
        // The size test rejects a lone "{" before the substr below subtracts 2 from the length.
        if (body.size() < 2 || body.back() != '}')
            throw invalid;
        body = body.substr(1, body.size() - 2);
    }
    const bool dashed = body.size() == 36;
    if (!dashed && body.size() != 32)
        throw invalid;
    ipcam::StorageGuid guid{};
    size_t digit = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // The four dashes are checked by position and do not advance digit, so 36 characters still
        // give 32 digits and 16 bytes.
        if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-')
                throw invalid;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw invalid;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        // The first digit of a pair fills the high half: for "4f", 4 is stored as 0x40, then 15
        // makes it 0x4f.
        guid[digit / 2] = static_cast<uint8_t>(guid[digit / 2] | (digit % 2 ? v : v << 4));
        ++digit;
    }
    return guid;
}

// Measures nesting by scanning the text in a loop. TinyXML parses nested elements recursively, so
// a deep document would cost stack in proportion; this check can run before parsing. Self-closing
// tags add no level: with maxDepth 1, "<a><b/></a>" passes and "<a><b></b></a>" does not.
bool XmlNestingWithin(const std::string& text, int maxDepth)
{
    int depth = 0;
    size_t i = 0;
    const size_t n = text.size();
    auto skipPast = [&](const char* end) {
        const size_t found = text.find(end, i);
        // A missing terminator moves i to the end of the text, which ends the scan.
        i = found == std::string::npos ? n : found + std::strlen(end);
    };
    while (i < n) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        // Comments and CDATA must be tested before the plain "<!" case, which they also match;
        // otherwise a ">" inside them would end the skip early and their content would be counted
        // as tags.
        if (text.compare(i, 4, "<!--") == 0) {
            skipPast("-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            skipPast("]]>");
        } else if (text.compare(i, 2, "<?") == 0) {
            skipPast("?>");
        } else if (text.compare(i, 2, "<!") == 0) {
            skipPast(">");
        } else if (text.compare(i, 2, "</") == 0) {
            // Names are not compared; any closing tag takes one level off.
            --depth;
            skipPast(">");
        } else {
            // An opening tag: find its end outside quoted attribute values.
            char quote = 0;
            // A ">" or "/" inside a quoted value must not end the tag, as in <a b="x/>">, which
            // opens a level. Each quote is closed by its own kind, so an apostrophe may stand
            // inside double quotes.
            size_t j = i + 1;
            for (; j < n; ++j) {
                const char c = text[j];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // A tag cut off by the end of the text is not self-closing and still counts as a
            // level.
            const bool selfClosing = j < n && j > i + 1 && text[j - 1] == '/';
            if (!selfClosing && ++depth > maxDepth)
                return false;
            i = j < n ? j + 1 : n;
        }
    }
    return true;
}

// Lists the preferred option first, then the rest of 1 to 3 in ascending order: 3 gives "3,1,2".
// An option outside that range is followed by all three.
std::string HttpConfigOptionsText(int option)
{
    std::string text = std::to_string(option);
    for (int other = 1; other <= 3; ++other) {
        if (other != option)
            text += "," + std::to_string(other);
    }
    return text;
}

namespace {

TiXmlDocument NewHostDocument()
{
    TiXmlDocument document;
    // LinkEndChild takes ownership, so the nodes created with new here and below are freed with
    // their document.
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    return document;
}

// Goes through text because TinyXML's integer overload takes a signed int, which would write
// values above 2147483647 as negative numbers.
void SetUnsigned(TiXmlElement* element, const char* name, uint32_t value)
{
    element->SetAttribute(name, std::to_string(value));
}

} // namespace

// The order matters: OnOpen chooses the HTTPS authorities and the error reporter is installed
// before ApplyConfig creates devices and queues their service. A file that cannot be loaded still
// leads to a description, so the host learns of the plug-in without any configured device.
void ipManager::Open()
{
    SendModules();
    m_instance.OnOpen();
    m_executor->SetErrorReporter([](const std::string& text) { ipPlugin::LogTextAtErrorLevel(text.c_str()); });

    TiXmlDocument document;
    if (!LoadXmlFile(document, m_instance.GetConfigFileName())) {
        SendDescription();
        return;
    }
    TiXmlElement* root = document.FirstChildElement("Qarn");
    if (root == nullptr)
        return;
    // Counts Device elements in every Devices section, whatever its ID, before any device is
    // created. Ten of them give a first limit of 20 for both queues; with none, the limits stay as
    // they were.
    uint32_t count = 0;
    for (TiXmlElement* devices = root->FirstChildElement("Devices"); devices;
         devices = devices->NextSiblingElement("Devices")) {
        for (TiXmlElement* device = devices->FirstChildElement("Device"); device;
             device = device->NextSiblingElement("Device"))
            ++count;
    }
    if (count != 0) {
        m_executor->SetLimits(2 * count, 4096);
        m_delayed.SetLimits(2 * count, 4096);
    }
    ApplyConfig(document, true);
    // Sent whether or not ApplyConfig saw a change, so the host gets a description after each
    // successful load.
    SendDescription();
}

// The saved file is applied as a device list. A later document must carry Delta: non-zero applies
// devices and analytics, zero applies the server's global settings, and without it the document is
// ignored.
void ipManager::ApplyConfig(TiXmlDocument& document, bool initial)
{
    if (document.Error()) {
        ipPlugin::Log(LogError, "config xml document error %s", document.ErrorDesc());
        return;
    }
    TiXmlElement* root = document.FirstChildElement("Qarn");
    if (root == nullptr)
        return;
    bool applyDevices = initial;
    if (!initial) {
        int delta = 0;
        if (root->QueryIntAttribute("Delta", &delta) != TIXML_SUCCESS)
            return;
        applyDevices = delta != 0;
    }
    const uint32_t pluginId = m_instance.GetId();
    bool changed = false;

    if (applyDevices) {
        for (TiXmlElement* devices = root->FirstChildElement("Devices"); devices;
             devices = devices->NextSiblingElement("Devices")) {
            if (!IdMatches(devices, pluginId))
                continue;
            int32_t seconds = 0;
            // Taken from a Devices section just at opening, where it restores the value
            // SendDescription saved. Later changes arrive through the Globals element.
            if (initial && m_instance.SupportsSecondsPerConnect() &&
                ReadSecondsPerConnect(devices->Attribute("SecondsPerConnect"), seconds))
                StoreSecondsPerConnect(seconds);
            for (TiXmlElement* element = devices->FirstChildElement("Device"); element;
                 element = element->NextSiblingElement("Device")) {
                const int number = DeviceNumberOf(element);
                if (number == 0)
                    continue;
                const int slot = number - 1;
                const char* address = element->Attribute("ipAddress");
                // An empty ipAddress asks for removal, while a missing attribute leaves the device
                // in place. Removing a device that does not exist changes nothing.
                if (address != nullptr && *address == '\0') {
                    if (m_devices[slot] != nullptr) {
                        // The instance is told first, while the device still exists.
                        m_instance.OnDeviceRemoved(number);
                        DeleteDevice(slot);
                        changed = true;
                    }
                    continue;
                }
                // A device created by a later document needs its whole configuration, so this is
                // raised to true for it even when the document itself is not the initial one.
                bool deviceInitial = initial;
                if (m_devices[slot] == nullptr) {
                    ipDevice* device = m_instance.CreateDevice(number);
                    // The factory may decline or be absent; the slot then stays empty and the
                    // remaining devices are still handled.
                    if (device == nullptr)
                        continue;
                    device->SetConfigMode(initial ? 0u : 2u);
                    // The slot is filled before service is queued for it.
                    m_devices[slot] = device;
                    m_devicesSeen = true;
                    QueueService(slot, kServiceRequested);
                    deviceInitial = true;
                    if (!DeviceHasMediaAddress(number)) {
                        static std::atomic<bool> logged{false};
                        // Shared by the whole process, so just the first such device is named in
                        // the log.
                        if (!logged.exchange(true))
                            ipPlugin::Log(LogWarning,
                                          "Device %d has no media address: its streams are not delivered to the host.",
                                          number);
                    }
                }
                if (m_devices[slot]->ApplyConfig(element, deviceInitial))
                    changed = true;
            }
        }
    } else {
        TiXmlElement* servers = root->FirstChildElement("Servers");
        TiXmlElement* server = servers ? servers->FirstChildElement("Server") : nullptr;
        TiXmlElement* globals = server ? server->FirstChildElement("Globals") : nullptr;
        if (globals != nullptr) {
            const char* ntp = globals->Attribute("IPCameraNTPAddress");
            // Devices are notified only if the address really differs, and after the new one is
            // stored, so they can read it from the instance.
            if (ntp != nullptr && m_instance.GetNtpServer() != ntp) {
                m_instance.SetNtpServer(ntp);
                for (ipDevice* device : m_devices) {
                    if (device != nullptr)
                        device->OnNtpServerChanged();
                }
            }
            int32_t seconds = 0;
            if (ReadSecondsPerConnect(globals->Attribute("SecondsPerConnect"), seconds))
                StoreSecondsPerConnect(seconds);
        }
    }

    // A separate pass after the device loop, so analytics settings can reach devices created
    // earlier in the same document.
    if (applyDevices) {
        for (TiXmlElement* analytics = root->FirstChildElement("Analytics"); analytics;
             analytics = analytics->NextSiblingElement("Analytics")) {
            if (!IdMatches(analytics, pluginId))
                continue;
            for (TiXmlElement* element = analytics->FirstChildElement("Device"); element;
                 element = element->NextSiblingElement("Device")) {
                ipDevice* device = Device(DeviceNumberOf(element));
                if (device != nullptr && device->ApplyAnalyticsConfig(element, initial))
                    changed = true;
            }
        }
    }

    // SendDescription also writes the file, so additions and removals survive the next opening.
    if (changed)
        SendDescription();
}

// A refused value leaves the previous interval in force.
void ipManager::StoreSecondsPerConnect(int32_t seconds)
{
    // An interval below one second would make every failed device retry on every pass.
    if (seconds < 1) {
        ipPlugin::Log(LogWarning, "SecondsPerConnect %d is ignored; it must be at least 1.", seconds);
        return;
    }
    m_instance.SetSecondsPerConnect(seconds);
}

// Dispatches commands to existing devices and never creates one. PTZ commands go first, then
// device commands, web services and finally the storage request; an early return for a missing
// reservation therefore skips nothing else.
void ipManager::HandleWrite(TiXmlDocument& document)
{
    if (document.Error()) {
        ipPlugin::Log(LogError, "write xml document error %s", document.ErrorDesc());
        return;
    }
    TiXmlElement* root = document.FirstChildElement("Qarn");
    if (root == nullptr)
        return;
    const uint32_t pluginId = m_instance.GetId();

    auto commandDevices = [this](TiXmlElement* devices) {
        for (TiXmlElement* element = devices->FirstChildElement("Device"); element;
             element = element->NextSiblingElement("Device")) {
            ipDevice* device = Device(DeviceNumberOf(element));
            if (device != nullptr)
                device->HandleCommand(element);
        }
    };

    if (m_instance.GetInfoWord3() != 0) {
        for (TiXmlElement* ptz = root->FirstChildElement("PTZ"); ptz; ptz = ptz->NextSiblingElement("PTZ")) {
            if (!IdMatches(ptz, pluginId))
                continue;
            for (TiXmlElement* devices = ptz->FirstChildElement("Devices"); devices;
                 devices = devices->NextSiblingElement("Devices")) {
                // The ID is checked again here, so a Devices element meant for another plug-in is
                // skipped even inside a matching PTZ section.
                if (IdMatches(devices, pluginId))
                    commandDevices(devices);
            }
        }
    }
    for (TiXmlElement* devices = root->FirstChildElement("Devices"); devices;
         devices = devices->NextSiblingElement("Devices")) {
        if (IdMatches(devices, pluginId))
            commandDevices(devices);
    }
    // Unlike the sections above, these carry no ID test; the device number alone selects the
    // target.
    for (TiXmlElement* web = root->FirstChildElement("WebServices"); web;
         web = web->NextSiblingElement("WebServices")) {
        for (TiXmlElement* element = web->FirstChildElement("Device"); element;
             element = element->NextSiblingElement("Device")) {
            ipDevice* device = Device(DeviceNumberOf(element));
            if (device != nullptr)
                device->HandleWebServices(element);
        }
    }

    TiXmlElement* storage = root->FirstChildElement("Storage");
    TiXmlElement* reservation = storage ? storage->FirstChildElement("Reservation") : nullptr;
    if (reservation == nullptr)
        return;
    // Storage is an optional interface of the instance; if it is not implemented, the request is
    // ignored.
    ipcam::IEdgeStorPlugIn* store = dynamic_cast<ipcam::IEdgeStorPlugIn*>(&m_instance);
    if (store == nullptr)
        return;
    const char* guidText = reservation->Attribute("GUID");
    const char* reserveText = reservation->Attribute("ReserveGB");
    if (guidText == nullptr || reserveText == nullptr)
        return;
    long long reserve = 0;
    // Unreadable, negative or too large amounts become 0 and so lead to a release. The upper bound
    // is exclusive: 4294967295 is accepted, 4294967296 is not.
    if (!TryConvert(reserve, reserveText) || reserve < 0 || reserve >= (1LL << 32))
        reserve = 0;
    // Throws on malformed text, after the commands above have already been carried out.
    const ipcam::StorageGuid guid = ParseUuid(guidText);
    const char* tmpDir = reservation->Attribute("TmpDir");
    const char* outDir = reservation->Attribute("OutDir");
    // The amount just chooses between reserving and releasing. A missing directory also releases,
    // even with a positive amount.
    if (reserve != 0 && tmpDir != nullptr && outDir != nullptr)
        store->ReserveStorage(guid, tmpDir, outDir);
    else
        store->ReleaseStorage(guid);
}

void ipManager::SendModules()
{
    TiXmlDocument document = NewHostDocument();
    TiXmlElement* root = new TiXmlElement("Qarn");
    document.LinkEndChild(root);
    root->SetAttribute("Delta", 0);
    TiXmlElement* modules = new TiXmlElement("Modules");
    root->LinkEndChild(modules);
    TiXmlElement* module = new TiXmlElement("Module");
    modules->LinkEndChild(module);
    module->SetAttribute("Name", m_instance.GetName());
    SetUnsigned(module, "ID", m_instance.GetId());
    module->SetAttribute("Version", kPluginVersion);
    ipPlugin::SendXmlDocument(document, HostPacketDescription);
}

// Builds one document for two readers: it is sent to the host first, then altered by the devices
// and saved. The next opening reads it back, so its element and attribute names must match those
// ApplyConfig looks for.
void ipManager::SendDescription()
{
    TiXmlDocument document = NewHostDocument();
    TiXmlElement* root = new TiXmlElement("Qarn");
    document.LinkEndChild(root);
    root->SetAttribute("Delta", 0);

    TiXmlElement* devices = new TiXmlElement("Devices");
    root->LinkEndChild(devices);
    SetUnsigned(devices, "ID", m_instance.GetId());
    devices->SetAttribute("Description", m_instance.GetDescription());
    devices->SetAttribute("MaxDevices", kAnnouncedMaxDevices);
    devices->SetAttribute("DefaultUsername", m_instance.GetDefaultUsername());
    devices->SetAttribute("DefaultPassword", m_instance.GetDefaultPassword());
    const int option = m_instance.GetHttpConfigOption();
    // Options below 1 are left out, as is a default port of 0 further down, so the host sees no
    // attribute rather than a meaningless value.
    if (option >= 1)
        devices->SetAttribute("HttpConfigOptions", HttpConfigOptionsText(option));
    if (m_instance.SupportsMetadata())
        devices->SetAttribute("SupportsMetadata", 1);
    if (m_instance.SupportsSecondsPerConnect())
        devices->SetAttribute("SecondsPerConnect", m_instance.GetSecondsPerConnect());
    if (const int port = m_instance.GetDefaultPort())
        devices->SetAttribute("DefaultPort", port);
    for (int i = 0; i < m_instance.GetOemCount(); ++i) {
        TiXmlElement* oem = new TiXmlElement("OEM");
        devices->LinkEndChild(oem);
        oem->SetAttribute("Description", m_instance.GetOemDescription(i));
        oem->SetAttribute("DefaultUsername", m_instance.GetOemUsername(i));
        oem->SetAttribute("DefaultPassword", m_instance.GetOemPassword(i));
    }
    // Remembers which element belongs to which device for the step after sending. The pointers
    // stay valid because the document owns the elements and outlives this list's use.
    std::vector<std::pair<ipDevice*, TiXmlElement*>> added;
    for (ipDevice* device : m_devices) {
        if (device != nullptr)
            added.emplace_back(device, device->AddDescription(devices));
    }
    if (m_instance.SupportsAnalytics()) {
        TiXmlElement* analytics = new TiXmlElement("Analytics");
        root->LinkEndChild(analytics);
        SetUnsigned(analytics, "ID", m_instance.GetId());
        for (ipDevice* device : m_devices) {
            if (device != nullptr)
                device->AddAnalyticsDescription(analytics);
        }
    }

    ipPlugin::SendXmlDocument(document, HostPacketDescription);
    // What the host gets in clear (the passwords) is enciphered before the file is written.
    for (auto& entry : added) {
        // AddDescription may give no element, in which case the device has nothing to alter.
        if (entry.second != nullptr)
            entry.first->OnDescriptionSent(entry.second);
    }
    SaveXmlFile(document, m_instance.GetConfigFileName());
}
