/*
 * Compares analytic rules and converts them to and from TinyXML elements. Reading fills a local
 * rule and moves it into the caller's object only at the end, so a throw on the way leaves the old
 * rule whole. A broken OSD child rejects the entire rule, while a broken metadata child is merely
 * left out. The two directions are not symmetric: SecondName and the reserved bytes count in
 * comparisons but are neither read nor written, and a rule's two flags are written only when it
 * has metadata.
 */
#include "device/AnalyticRule.h"

#include "core/Utilities.h"

#include <stdexcept>

namespace {

constexpr int32_t kMinMetadataType = 1;
constexpr int32_t kMaxMetadataType = 8;

// Leaves out alone when the attribute is missing or not a number, so the caller's default stays in
// force.
bool QueryInt(const TiXmlElement& element, const char* name, int32_t& out)
{
    int value = 0;
    if (element.QueryIntAttribute(name, &value) != TIXML_SUCCESS) {
        return false;
    }
    out = value;
    return true;
}

// True only for an integer attribute equal to 1.
bool ReadFlag(const TiXmlElement& element, const char* name)
{
    int32_t value = 0;
    return QueryInt(element, name, value) && value == 1;
}

} // namespace

bool RuleOsd::operator==(const RuleOsd& other) const
{
    return ID == other.ID && BackgroundOpacity == other.BackgroundOpacity && BackgroundColor == other.BackgroundColor &&
           BorderOpacity == other.BorderOpacity && BorderColor == other.BorderColor;
}

bool EventMetadata::operator==(const EventMetadata& other) const
{
    return Key == other.Key && Friendly == other.Friendly && Type == other.Type;
}

AnalyticRule::AnalyticRule(int32_t id, std::string name, std::string secondName, bool enableEventMeta,
                           std::vector<EventMetadata> eventMeta, std::vector<RuleOsd> osd, bool metadataOnly,
                           std::string deviceUniqueName)
    : ID(id),
      Name(std::move(name)),
      SecondName(std::move(secondName)),
      EnableEventMeta(enableEventMeta),
      EventMeta(std::move(eventMeta)),
      Osd(std::move(osd)),
      MetadataOnly(metadataOnly),
      DeviceUniqueName(std::move(deviceUniqueName))
{
}

// A rule whose SecondName is set does not equal its own copy after a write and a read, because the
// XML carries no SecondName.
bool AnalyticRule::operator==(const AnalyticRule& other) const
{
    return ID == other.ID && Name == other.Name && SecondName == other.SecondName &&
           EnableEventMeta == other.EnableEventMeta && EventMeta == other.EventMeta && Osd == other.Osd &&
           MetadataOnly == other.MetadataOnly && Reserved1 == other.Reserved1 && Reserved2 == other.Reserved2 &&
           DeviceUniqueName == other.DeviceUniqueName;
}

std::optional<EventMetadata> ReadEventMetadata(const TiXmlElement& element)
{
    const char* key = element.Attribute("Key");
    const char* typeText = element.Attribute("Type");
    if (key == nullptr || typeText == nullptr) {
        return std::nullopt;
    }
    long long type = 0;
    // The range is checked on the wide value before the cast: 4294967297 is refused here, where a
    // cast to 32 bits first would have turned it into 1.
    if (!TryConvert(type, typeText) || type < kMinMetadataType || type > kMaxMetadataType) {
        return std::nullopt;
    }
    // A missing Friendly is no error and becomes an empty text; only Key and Type are mandatory.
    const char* friendly = element.Attribute("Friendly");
    return EventMetadata(key, friendly != nullptr ? friendly : "", static_cast<int32_t>(type));
}

void WriteEventMetadata(TiXmlNode& parent, const EventMetadata& metadata)
{
    auto* element = new TiXmlElement("EventMetadata");
    element->SetAttribute("Key", metadata.Key);
    element->SetAttribute("Friendly", metadata.Friendly);
    element->SetAttribute("Type", metadata.Type);
    // The parent takes ownership of the linked element, so nothing is deleted here.
    parent.LinkEndChild(element);
}

void ReadAnalyticRule(AnalyticRule& rule, const TiXmlElement& element)
{
    AnalyticRule read;
    const char* name = element.Attribute("Name");
    if (!QueryInt(element, "ID", read.ID) || name == nullptr) {
        throw std::invalid_argument("Invalid analytic rule element");
    }
    read.Name = name;
    // A missing flag reads as false. As the writer omits both flags for a rule without metadata,
    // such a rule with EnableEventMeta set comes back with it cleared.
    read.EnableEventMeta = ReadFlag(element, "EnableEventMeta");
    read.MetadataOnly = ReadFlag(element, "MetadataOnly");

    for (const TiXmlElement* osd = element.FirstChildElement("OSD"); osd != nullptr;
         osd = osd->NextSiblingElement("OSD")) {
        RuleOsd entry;
        if (!QueryInt(*osd, "ID", entry.ID) || !QueryInt(*osd, "BackgroundOpacity", entry.BackgroundOpacity) ||
            !QueryInt(*osd, "BackgroundColor", entry.BackgroundColor) ||
            !QueryInt(*osd, "BorderOpacity", entry.BorderOpacity) ||
            !QueryInt(*osd, "BorderColor", entry.BorderColor)) {
            // Spelled as the callers already expect it.
            throw std::invalid_argument("Invalid analytic rule OSD elemet");
        }
        read.Osd.push_back(entry);
    }

    for (const TiXmlElement* meta = element.FirstChildElement("EventMetadata"); meta != nullptr;
         meta = meta->NextSiblingElement("EventMetadata")) {
        // Of three children where the second has Type 9, the first and third are kept, in document
        // order.
        if (auto entry = ReadEventMetadata(*meta)) {
            read.EventMeta.push_back(std::move(*entry));
        }
    }

    if (const char* unique = element.Attribute("DeviceUniqueName")) {
        read.DeviceUniqueName = unique;
    }
    rule = std::move(read);
}

void WriteAnalyticRule(const AnalyticRule& rule, TiXmlNode& parent)
{
    auto* element = new TiXmlElement("Rule");
    element->SetAttribute("ID", rule.ID);
    element->SetAttribute("Name", rule.Name);
    if (!rule.DeviceUniqueName.empty()) {
        element->SetAttribute("DeviceUniqueName", rule.DeviceUniqueName);
    }
    if (!rule.EventMeta.empty()) {
        element->SetAttribute("EnableEventMeta", rule.EnableEventMeta ? "1" : "0");
        element->SetAttribute("MetadataOnly", rule.MetadataOnly ? "1" : "0");
    }
    // Linking before the children are added is fine, because the parent keeps this very element
    // and not a copy of it; the pointer stays usable below.
    parent.LinkEndChild(element);

    for (const auto& metadata : rule.EventMeta) {
        WriteEventMetadata(*element, metadata);
    }
    for (const auto& osd : rule.Osd) {
        auto* child = new TiXmlElement("OSD");
        child->SetAttribute("ID", osd.ID);
        child->SetAttribute("BackgroundOpacity", osd.BackgroundOpacity);
        child->SetAttribute("BackgroundColor", osd.BackgroundColor);
        child->SetAttribute("BorderOpacity", osd.BorderOpacity);
        child->SetAttribute("BorderColor", osd.BorderColor);
        element->LinkEndChild(child);
    }
}
