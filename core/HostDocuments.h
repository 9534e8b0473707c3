#pragma once
// Reading rules of the host's Qarn documents and the optional storage interface of an instance.

#include <array>
#include <cstdint>
#include <string>

#include "core/ipPlugin.h"

class TiXmlElement;

namespace ipcam {

// A storage reservation's GUID (the 16 bytes of a UUID, in text order).
using StorageGuid = std::array<uint8_t, 16>;

// An optional second interface of the plug-in instance for storage reservations; found by a
// cross-cast that fails cleanly when the instance does not offer it.
class IEdgeStorPlugIn {
public:
    virtual ~IEdgeStorPlugIn() = default;
    virtual void Reserved1() { }
    virtual void Reserved2() { }
    virtual void Reserved3() { }
    virtual void ReserveStorage(const StorageGuid& guid, const std::string& tmpDir, const std::string& outDir) = 0;
    virtual void ReleaseStorage(const StorageGuid& guid) = 0;
};

} // namespace ipcam

const char* const kPluginVersion = "23.09.9.0";
const int kAnnouncedMaxDevices = 255;

// An ID attribute matches when it reads (leading white space skipped, trailing text ignored) as
// an unsigned 32-bit number equal to the plug-in id.
bool IdMatches(const TiXmlElement* element, uint32_t pluginId);
// A Device element's Number when it is an integer 1..256; 0 otherwise.
int DeviceNumberOf(const TiXmlElement* element);
// A SecondsPerConnect text read as a signed 32-bit number; false when it does not read.
bool ReadSecondsPerConnect(const char* text, int32_t& seconds);
// The 16 bytes of a UUID in text form (32 hex digits, either case, optionally with "-" after the
// 8th, 12th, 16th and 20th digit, optionally in braces). Throws std::runtime_error
// ("invalid uuid string") when the text is not one.
ipcam::StorageGuid ParseUuid(const std::string& text);
// The value of HttpConfigOptions for an option v of 1 or more: v, then 1..3 without v.
std::string HttpConfigOptionsText(int option);

// The parser descends once per nesting level, so a document nested deep enough exhausts the stack.
// True when no element of the text lies deeper than maxDepth levels (a quick scan that skips
// comments, CDATA sections, processing instructions and declarations, and honours quoted values).
bool XmlNestingWithin(const std::string& text, int maxDepth);
// Far more than any host document needs, far less than what overflows a thread's stack.
const int kMaxHostDocumentDepth = 256;
