#pragma once
// Reading the host's per-input and codec elements: a number that is missing is absent; one that is
// present but no number is logged (with the device's log name) and skipped, and the rest of the
// document still applies.

#include <cstdint>
#include <string>

class TiXmlElement;

// True with the value when the attribute reads as a 32-bit integer.
bool ReadHostNumber(const TiXmlElement& element, const char* name, int32_t& value, const std::string& logName);

// The same for a number within low..high; one outside is logged too.
bool ReadHostNumberWithin(const TiXmlElement& element, const char* name, int32_t low, int32_t high, int32_t& value,
                          const std::string& logName);

// Both null, or both printing the same text: a stored copy of the host's element that needs no replacing.
bool SameElement(const TiXmlElement* a, const TiXmlElement* b);
