#pragma once
// Request bodies the protocol classes write as text rather than through the XML library: one element
// a line, no indentation, a line feed after every line.

#include <cstdint>
#include <string>

namespace hik {

extern const char* const XmlNamespaceV10;
extern const char* const XmlNamespaceV20;

// The state of one relay output: "low" or "high".
std::string IOPortDataBody(bool low);

// A continuous move with the lines asked for (legacy moves always carry all three).
std::string PtzDataBody(int32_t pan, int32_t tilt, int32_t zoom, bool panTilt, bool zoomLine);
// The ISAPI lens bodies: "FocusData"/"focus" and "IrisData"/"iris".
std::string LensBody(const char* root, const char* element, int32_t value);
// A preset stored under its number as its name; no declaration.
std::string PtzPresetBody(int32_t preset);

} // namespace hik
