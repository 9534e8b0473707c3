#pragma once

// Analytic rules that the host configures per input, with their XML form in the host's
// analytics documents. Plain values.

#include <tinyxml.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How a rule is drawn on screen.
struct RuleOsd {
    RuleOsd() = default;
    RuleOsd(int32_t id, int32_t backgroundOpacity, int32_t backgroundColor, int32_t borderOpacity, int32_t borderColor)
        : ID(id),
          BackgroundOpacity(backgroundOpacity),
          BackgroundColor(backgroundColor),
          BorderOpacity(borderOpacity),
          BorderColor(borderColor)
    {
    }

    bool operator==(const RuleOsd& other) const;
    bool operator!=(const RuleOsd& other) const { return !(*this == other); }

    int32_t ID = 0;
    int32_t BackgroundOpacity = 0;
    int32_t BackgroundColor = 0;
    int32_t BorderOpacity = 0;
    int32_t BorderColor = 0;
};

// One item of metadata that goes with a rule's events.
struct EventMetadata {
    EventMetadata() = default;
    EventMetadata(std::string key, std::string friendly, int32_t type)
        : Key(std::move(key)),
          Friendly(std::move(friendly)),
          Type(type)
    {
    }

    bool operator==(const EventMetadata& other) const;
    bool operator!=(const EventMetadata& other) const { return !(*this == other); }

    std::string Key;
    std::string Friendly;
    int32_t Type = 0; // 1..8
};

class AnalyticRule {
public:
    // ID of a rule under which nothing is reported.
    static constexpr int32_t NoRule = -1;
    // ID of rules that the protocol object is still building.
    static constexpr int32_t BuildingRule = -2;

    AnalyticRule() = default;
    AnalyticRule(int32_t id, std::string name, std::string secondName, bool enableEventMeta,
                 std::vector<EventMetadata> eventMeta, std::vector<RuleOsd> osd, bool metadataOnly,
                 std::string deviceUniqueName);

    bool operator==(const AnalyticRule& other) const;
    bool operator!=(const AnalyticRule& other) const { return !(*this == other); }

    int32_t ID = NoRule;
    std::string Name;       // display name of the analytic function, e.g. "Line Cross"
    std::string SecondName; // set only by the protocol object; compared, never written
    bool EnableEventMeta = false;
    std::vector<EventMetadata> EventMeta;
    std::vector<RuleOsd> Osd;
    bool MetadataOnly = false;
    std::array<uint8_t, 4> Reserved1{};
    std::array<uint8_t, 4> Reserved2{};
    std::string DeviceUniqueName;
};

// Reads a host "Rule" element into `rule`. Throws std::invalid_argument on a malformed rule or
// OSD child, leaving `rule` untouched.
void ReadAnalyticRule(AnalyticRule& rule, const TiXmlElement& element);

// Appends a "Rule" element for `rule` to `parent`.
void WriteAnalyticRule(const AnalyticRule& rule, TiXmlNode& parent);

// An "EventMetadata" element, or nothing when its Key or Type is missing or Type is not 1..8.
std::optional<EventMetadata> ReadEventMetadata(const TiXmlElement& element);

// Appends an "EventMetadata" element to `parent`.
void WriteEventMetadata(TiXmlNode& parent, const EventMetadata& metadata);
