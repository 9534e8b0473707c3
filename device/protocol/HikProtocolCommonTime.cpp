// The device's clock: its NTP server entry, its time mode and zone, and the date/time overlay that it
// draws on its video. The same documents in both dialects; only the paths differ.

#include "device/protocol/HikProtocolCommon.h"

#include "core/ipPlugin.h"
#include "device/CDevice.h"

#include <arpa/inet.h>
#include <tinyxml.h>

#include <cstring>

namespace hik {

namespace {

// ConfigMode bits that a completed settings cycle clears.
const uint32_t ConfigModeSettingsBits = 6;
// Chosen by the notation the device already uses: the short form when its zone text has no ":00",
// the long form otherwise.
const char* const ManagedZoneShort = "EST+0";
const char* const ManagedZoneLong = "CST+0:00:00";
const char* const DefaultSyncInterval = "1440";

// The parent owns the new element once it is linked, so the returned pointer must not be deleted
// and lives only as long as the parent.
TiXmlElement* AppendTextElement(TiXmlElement* parent, const char* name, const std::string& text)
{
    TiXmlElement* element = parent->LinkEndChild(new TiXmlElement(name))->ToElement();
    SetElementText(element, text);
    return element;
}

bool IsIpv4Literal(const std::string& text)
{
    in_addr address{};
    return !text.empty() && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A synchronisation interval of "0" would never synchronise: it becomes a day.
bool FixSyncInterval(TiXmlHandle server)
{
    // Returns whether the document was altered. A missing interval is not added and counts as
    // unaltered.
    TiXmlElement* interval = server.FirstChild("Extensions").FirstChild("synchronizeInterval").ToElement();
    const char* text = ElementText(TiXmlHandle(interval));
    if (text == nullptr || std::strcmp(text, "0") != 0)
        return false;
    SetElementText(interval, DefaultSyncInterval);
    return true;
}

} // namespace

// Sends the edited document back whole, so elements that nobody touched return as the device
// reported them. False means that nothing was sent.
bool CHikProtocolCommon::PutRewrite(TiXmlHandle document, const std::string& path)
{
    // One write per path and connection: a device that ignores the change and keeps reporting its
    // old value would otherwise be written again on every reply.
    if (!m_device->Rewrites().Claim(path)) {
        ipPlugin::Log(LogWarning, "%s - %s was already written on this connection; it is not written again.",
                      m_device->GetLogName().c_str(), path.c_str());
        return false;
    }
    std::string body;
    if (!DocumentToString(document, body))
        return false;
    m_device->SendPut(path.c_str(), body);
    return true;
}

bool CHikProtocolCommon::OnNtpServers(TiXmlHandle reply)
{
    const char* address =
        ElementText(reply.FirstChild("NTPServerList").FirstChild("NTPServer").FirstChild("ipAddress"));
    // A missing address is stored as empty text, which RewriteNtpServer would refuse as a non-IPv4
    // value.
    m_device->SetDeviceNtpServer(address != nullptr ? address : "");
    return false;
}

bool CHikProtocolCommon::OnTime(TiXmlHandle reply)
{
    m_device->RestartInputs();
    // The mask 6 covers two bits, so a mode of 7 becomes 1 and the other bits stay.
    m_device->SetConfigMode(m_device->GetConfigMode() & ~ConfigModeSettingsBits);
    // May queue the NTP rewrite, which then goes before this handler's own PUT.
    m_device->OnNtpServerChanged();

    // Gathers the zone and the mode edits, so that one PUT carries both; the path could not be
    // claimed a second time.
    bool changed = false;
    TiXmlHandle time = reply.FirstChild("Time");
    TiXmlElement* zone = time.FirstChild("timeZone").ToElement();
    const char* zoneText = ElementText(TiXmlHandle(zone));
    if (zoneText != nullptr && m_device->ServerManagesTimeZone()) {
        const std::string current = zoneText;
        // A substring match: "EST+0:00:00" counts as managed too and is left alone.
        if (current.find("EST+0") == std::string::npos && current.find("CST+0") == std::string::npos) {
            // For example "CST-8:00:00" becomes "CST+0:00:00", while "CST-8" becomes "EST+0".
            SetElementText(zone, current.find(":00") != std::string::npos ? ManagedZoneLong : ManagedZoneShort);
            changed = true;
        }
    }

    TiXmlElement* mode = time.FirstChild("timeMode").ToElement();
    const char* modeText = ElementText(TiXmlHandle(mode));
    // Without a time mode the document is not written back, whatever happened to the zone above.
    if (modeText == nullptr)
        return true;
    if (std::strcmp(modeText, "NTP") != 0) {
        SetElementText(mode, "NTP");
        changed = true;
    }
    if (changed)
        PutRewrite(reply, GetTimePath());
    return true;
}

// Edits the document in memory only. The result says whether it is fit to send and changed says
// whether it differs from what the device reported; UpdateNtpServer sends it only when both hold.
bool CHikProtocolCommon::RewriteNtpServer(TiXmlHandle document, bool& changed)
{
    changed = false;
    const std::string wanted = m_device->GetDeviceNtpServer();
    // The entry is written in the ipaddress form: a host name (or nothing) there would leave the
    // device without a usable server.
    if (!IsIpv4Literal(wanted)) {
        ipPlugin::Log(LogWarning,
                      "%s - NTP server '%s' is not an IPv4 address; the device's NTP server is left as it is.",
                      m_device->GetLogName().c_str(), wanted.c_str());
        return false;
    }
    // Only the first server entry is looked at; further ones stay as they are.
    TiXmlHandle server = document.FirstChild("NTPServerList").FirstChild("NTPServer");
    TiXmlElement* entry = server.ToElement();
    if (entry == nullptr) {
        changed = true;
        return AppendNtpServer(document, wanted);
    }
    TiXmlElement* format = server.FirstChild("addressingFormatType").ToElement();
    const char* formatText = ElementText(TiXmlHandle(format));
    // An entry without a format is accepted unchanged, so nothing is sent for it.
    if (formatText == nullptr)
        return true;
    TiXmlElement* address = server.FirstChild("ipAddress").ToElement();
    const char* addressText = ElementText(TiXmlHandle(address));

    if (std::strcmp(formatText, "ipaddress") == 0) {
        // The corrected interval alone justifies a write, so the address is set along with it
        // without a comparison.
        if (FixSyncInterval(server)) {
            changed = true;
            if (addressText != nullptr)
                SetElementText(address, wanted);
            return true;
        }
        if (addressText == nullptr)
            return false;
        // Comparing first avoids a PUT when the device already has the wanted server.
        if (wanted != addressText) {
            SetElementText(address, wanted);
            changed = true;
        }
        return true;
    }
    if (std::strcmp(formatText, "hostname") == 0) {
        // Format and address element have to agree, so the switch to "ipaddress" also takes out
        // hostName and supplies ipAddress.
        SetElementText(format, "ipaddress");
        TiXmlElement* hostName = server.FirstChild("hostName").ToElement();
        // The format has already been edited here, but false keeps the caller from sending the
        // half-converted document.
        if (hostName == nullptr)
            return false;
        // RemoveChild also deletes the node, so hostName must not be used after this.
        entry->RemoveChild(hostName);
        // An entry that already carries an ipAddress keeps one: a second would make the list invalid.
        if (address != nullptr)
            SetElementText(address, wanted);
        else
            AppendTextElement(entry, "ipAddress", wanted);
        // The result can be ignored, because the entry has changed in any case.
        FixSyncInterval(server);
        changed = true;
        return true;
    }
    return false;
}

bool CHikProtocolCommon::UpdateNtpServer(TiXmlHandle reply)
{
    if (reply.FirstChild("NTPServerList").ToElement() == nullptr) {
        ipPlugin::Log(LogWarning, "%s - UpdateNtpServer called with invalid XML.", m_device->GetLogName().c_str());
        return false;
    }
    bool changed = false;
    if (!RewriteNtpServer(reply, changed) || !changed)
        return false;
    // Reached only with a real difference, so an unchanged list does not use up the path's one
    // write.
    PutRewrite(reply, GetNtpServersPath());
    return false;
}

// Called when the list has no NTPServer entry, so the fixed id "1" cannot clash with another.
// Fails only when the list itself is absent.
bool CHikProtocolCommon::AppendNtpServer(TiXmlHandle document, const std::string& address)
{
    TiXmlElement* list = document.FirstChild("NTPServerList").ToElement();
    if (list == nullptr)
        return false;
    TiXmlElement* server = list->LinkEndChild(new TiXmlElement("NTPServer"))->ToElement();
    AppendTextElement(server, "id", "1");
    AppendTextElement(server, "addressingFormatType", "ipaddress");
    AppendTextElement(server, "ipAddress", address);
    return true;
}

bool CHikProtocolCommon::OnOsdDatetime(TiXmlHandle reply, int32_t input)
{
    TiXmlElement* enabled = reply.FirstChild("OsdDatetime").FirstChild("enabled").ToElement();
    const char* text = ElementText(TiXmlHandle(enabled));
    // Only an overlay that is switched on is written. One already off, or a reply without the
    // element, causes no PUT, so the path stays unclaimed.
    if (text == nullptr || std::strcmp(text, "true") != 0)
        return false;
    SetElementText(enabled, "false");
    PutRewrite(reply, GetOsdDatetimePath(input));
    return false;
}

} // namespace hik
