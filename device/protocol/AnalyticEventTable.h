#pragma once
// The analytics events the plug-in knows, with their names on the device's trigger list, the path and
// element of their settings and their type on the alert stream. One table for the whole plug-in.

#include <cstdint>
#include <string>
#include <vector>

struct AnalyticEventRow {
    int32_t id;
    std::string displayName;
    std::string triggerEventType;
    std::string urlTemplate; // "%d" stands for the channel number
    std::string element;
    std::string alertEventType;
};

using AnalyticEventTable = std::vector<AnalyticEventRow>;

// The id of an event that no row names.
const int32_t AnalyticEventNone = 11;

// The rows in table order; made once on first use (safe under concurrent first calls).
const AnalyticEventTable& GetAnalyticEventTable();

// First row whose field equals the key exactly; "UNKNOWN" or AnalyticEventNone when none does.
std::string AnalyticEventName(int32_t id);
std::string AnalyticEventUrl(int32_t id);
std::string AnalyticEventElement(int32_t id);
int32_t AnalyticEventIdByName(const char* displayName);
int32_t AnalyticEventIdByType(const char* triggerEventType);
int32_t AnalyticEventIdByAlertType(const char* alertEventType);
