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

} // namespace hik
