/*
 * Answers lookups between an event's id, its names and its settings path from one constant table.
 * The public functions differ only in the column they pass as a member pointer: FieldById goes
 * from id to text, IdByField from text to id. Both scan the rows in order and take the first
 * match, so row order matters wherever a value occurs twice.
 */
#include "device/protocol/AnalyticEventTable.h"

namespace {

const char* const Unknown = "UNKNOWN";

// Two rows carry id 9: a "videomismatch" trigger counts as a scene change.
AnalyticEventTable MakeRows()
{
    return {
        {0, "Line Cross", "linedetection", "ISAPI/Smart/LineDetection/%d", "LineDetection", "linedetection"},
        {1, "Intrusion", "fielddetection", "ISAPI/Smart/FieldDetection/%d", "FieldDetection", "fielddetection"},
        {2, "Tampering", "tamperdetection", "ISAPI/System/Video/inputs/channels/%d/tamperDetection", "TamperDetection",
         "shelteralarm"},
        {3, "Defocus", "defocus", "ISAPI/Smart/DefocusDetection/%d", "DefocusDetection", "defocus"},
        {4, "Object Removed", "attendedBaggage", "ISAPI/Smart/attendedBaggage/%d", "AttendedBaggage",
         "attendedBaggage"},
        {5, "Baggage", "unattendedBaggage", "ISAPI/Smart/unattendedBaggage/%d", "UnattendedBaggage",
         "unattendedBaggage"},
        {6, "Entering", "regionEntrance", "ISAPI/Smart/regionEntrance/%d", "RegionEntrance", "regionEntrance"},
        {7, "Exiting", "regionExiting", "ISAPI/Smart/regionExiting/%d", "RegionExiting", "regionExiting"},
        {8, "Face Detection", "facedetection", "ISAPI/Smart/FaceDetect/%d", "FaceDetect", "facedetection"},
        {9, "Scene Change", "scenechangedetection", "ISAPI/Smart/SceneChangeDetection/%d", "SceneChangeDetection",
         "scenechangedetection"},
        {10, "Audio Exception", "audioexception", "ISAPI/Smart/AudioDetection/channels/%d", "AudioException",
         "audioexception"},
        {9, "", "videomismatch", "", "", ""},
    };
}

// Id 9 occurs twice, and the scan stops at the "Scene Change" row. The "videomismatch" row has
// empty texts and must stay behind it, or name, path and element of id 9 would come back empty.
const AnalyticEventRow* RowById(int32_t id)
{
    for (const AnalyticEventRow& row : GetAnalyticEventTable())
        if (row.id == id)
            return &row;
    return nullptr;
}

int32_t IdByField(std::string AnalyticEventRow::*field, const char* key)
{
    // Comparing a std::string with a null pointer is undefined, so a null key is answered before
    // the loop.
    if (key == nullptr)
        return AnalyticEventNone;
    for (const AnalyticEventRow& row : GetAnalyticEventTable())
        if (row.*field == key)
            return row.id;
    return AnalyticEventNone;
}

std::string FieldById(std::string AnalyticEventRow::*field, int32_t id)
{
    const AnalyticEventRow* row = RowById(id);
    // Returns a copy, so callers may change the text without touching the shared table.
    return row != nullptr ? row->*field : std::string(Unknown);
}

} // namespace

const AnalyticEventTable& GetAnalyticEventTable()
{
    static const AnalyticEventTable rows = MakeRows();
    return rows;
}

std::string AnalyticEventName(int32_t id)
{
    return FieldById(&AnalyticEventRow::displayName, id);
}
std::string AnalyticEventUrl(int32_t id)
{
    return FieldById(&AnalyticEventRow::urlTemplate, id);
}
std::string AnalyticEventElement(int32_t id)
{
    return FieldById(&AnalyticEventRow::element, id);
}

int32_t AnalyticEventIdByName(const char* displayName)
{
    return IdByField(&AnalyticEventRow::displayName, displayName);
}

int32_t AnalyticEventIdByType(const char* triggerEventType)
{
    return IdByField(&AnalyticEventRow::triggerEventType, triggerEventType);
}

// Alert types can differ from trigger types: tampering is "shelteralarm" here but
// "tamperdetection" in AnalyticEventIdByType, and both give id 2.
int32_t AnalyticEventIdByAlertType(const char* alertEventType)
{
    return IdByField(&AnalyticEventRow::alertEventType, alertEventType);
}
