/*
 * Turns a stream of alert documents, arriving in arbitrary chunks, into calls on an event sink.
 * Feed collects the bytes in one buffer, Process cuts out each complete document by its end and
 * start tags, and Dispatch chooses the sink method from the eventType field. Part boundaries serve
 * only to find a place to go on after a damaged or oversized document. m_scanned is an offset into
 * the buffer, so it has to be set anew when bytes are cut from the front.
 */
#include "device/AlertParser.h"

#include "core/Utilities.h"
#include "core/ipPlugin.h"

#include <tinyxml2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

const char* const kDefaultAlertBoundary = "--hikboundary";

namespace {

const char kStartTag[] = "<EventNotificationAlert"; // no ">": a start tag with attributes matches too
const char kEndTag[] = "</EventNotificationAlert>";
const size_t kStartTagLength = sizeof kStartTag - 1;
const size_t kEndTagLength = sizeof kEndTag - 1;

const int64_t kNsPerSecond = 1000000000;

int64_t SystemNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The text of a field: an element that exists and whose first child is text. Anything else (no
// element, an empty one, one holding markup) counts as absent.
const char* FieldText(const tinyxml2::XMLElement* root, const char* name)
{
    const tinyxml2::XMLElement* element = root->FirstChildElement(name);
    if (element == nullptr)
        return nullptr;
    const tinyxml2::XMLNode* child = element->FirstChild();
    if (child == nullptr || child->ToText() == nullptr)
        return nullptr;
    return child->Value();
}

bool FieldInteger(const tinyxml2::XMLElement* root, const char* name, long long low, long long high, long long& value)
{
    const char* text = FieldText(root, name);
    long long number = 0;
    if (text == nullptr || !TryConvert(number, text) || number < low || number > high)
        return false;
    // Written only on success, so a caller's default survives a missing, malformed or out-of-range
    // field.
    value = number;
    return true;
}

// A port or channel number; -1 is the device's "none".
bool FieldIdentifier(const tinyxml2::XMLElement* root, const char* name, int& id)
{
    long long value = 0;
    if (!FieldInteger(root, name, -32768, 32767, value) || value == -1)
        return false;
    id = int(value);
    return true;
}

// The state and time shared by every kind of event.
EventInfo ReadEventInfo(const tinyxml2::XMLElement* root)
{
    EventInfo info;
    // Compares only the first six characters, so text after "active" does not matter, while
    // "inactive" already differs at its first letter. Without the field, notActive keeps its
    // default.
    if (const char* state = FieldText(root, "eventState"))
        info.notActive = std::strncmp(state, "active", 6) == 0 ? 0 : 1;
    if (const char* time = FieldText(root, "dateTime"))
        info.eventTime = ParseAlertTime(time);
    return info;
}

} // namespace

int AnalyticEventNames::IdByAlertType(const char* alertType) const
{
    // Without a lookup function each type gives kNone, which Dispatch ignores.
    return idByAlertType ? idByAlertType(alertType) : kNone;
}

std::string AnalyticEventNames::Name(int id) const
{
    return name ? name(id) : std::string("UNKNOWN");
}

// Gives the marker as it appears in the stream: "boundary=abc" followed by a line end becomes
// "--abc". Without a value the result is empty, and the parser's constructor then takes the
// default boundary.
std::string BoundaryFromHeaderLine(const std::string& line)
{
    static const char kKey[] = "boundary=";
    size_t key = line.find(kKey);
    if (key == std::string::npos)
        return std::string();
    size_t begin = key + sizeof kKey - 1;
    size_t end = line.find('\n', begin);
    if (end == std::string::npos)
        end = line.size();
    if (end > begin && line[end - 1] == '\r')
        --end;
    if (end <= begin)
        return std::string();
    return "--" + line.substr(begin, end - begin);
}

// Returns nanoseconds since 1970. A null, unreadable or out-of-range text gives the current time,
// so an event still gets a usable time.
int64_t ParseAlertTime(const char* text)
{
    if (text != nullptr) {
        char head[20];
        // Nineteen characters hold exactly YYYY-MM-DDTHH:MM:SS; a fraction or zone suffix is cut
        // off. strncpy adds no NUL when it fills all 19, hence the next line.
        std::strncpy(head, text, 19);
        head[19] = '\0';
        struct tm fields;
        std::memset(&fields, 0, sizeof fields);
        if (strptime(head, "%Y-%m-%dT%H:%M:%S", &fields) != nullptr) {
            int64_t seconds = MakeUtcTime(fields);
            // An impossible date, or one beyond what the nanosecond count holds, is no event time.
            if (seconds >= 0 && seconds <= std::numeric_limits<int64_t>::max() / kNsPerSecond)
                return seconds * kNsPerSecond;
        }
    }
    return SystemNowNs();
}

AlertParser::AlertParser(hik::IEventSink* sink, const std::string& boundary, AnalyticEventNames names, size_t limit)
    : m_sink(sink),
      m_boundary(boundary.empty() ? std::string(kDefaultAlertBoundary) : boundary),
      m_names(std::move(names)),
      m_limit(limit)
{
    m_buffer.reserve(1024);
}

void AlertParser::Feed(const char* data, unsigned length)
{
    if (data == nullptr || length == 0)
        return;
    m_buffer.append(data, length);
    // After an overflow nothing is parsed until a marker turns up; the bytes from that marker on
    // are then processed in this same call.
    if (m_resyncing) {
        Resynchronise();
        if (m_resyncing)
            return;
    }
    Process();
    // Tested after Process, so only the unfinished rest counts towards the limit, not complete
    // documents that came in one large chunk.
    if (m_buffer.size() > m_limit)
        DropOnOverflow();
}

void AlertParser::Process()
{
    size_t position = 0;
    while (position < m_buffer.size()) {
        // Starts where the last search stopped, so a document arriving in many chunks is not
        // searched from its beginning each time.
        size_t end = m_buffer.find(kEndTag, std::max(position, m_scanned), kEndTagLength);
        if (end == std::string::npos) {
            // The rest waits for more data; only its last bytes can still begin an end tag.
            m_buffer.erase(0, position);
            // Computed after the erase, since it counts from the new front. The end tag has 25
            // characters, so up to 24 may already be here: with 1000 bytes the next search starts
            // at 976.
            m_scanned = m_buffer.size() >= kEndTagLength ? m_buffer.size() - (kEndTagLength - 1) : 0;
            return;
        }
        // The start tag nearest the end tag: a document whose own end was lost before it stays out.
        size_t start = std::string::npos;
        // The test keeps the unsigned subtraction from wrapping and makes sure the start tag lies
        // wholly before the end tag.
        if (end >= position + kStartTagLength)
            start = m_buffer.rfind(kStartTag, end - kStartTagLength, kStartTagLength);
        // rfind can run back past position into a document already handled; such a hit must not
        // count.
        if (start != std::string::npos && start >= position) {
            size_t stop = end + kEndTagLength;
            tinyxml2::XMLDocument document;
            tinyxml2::XMLError result = document.Parse(m_buffer.data() + start, stop - start);
            if (result == tinyxml2::XML_SUCCESS)
                Dispatch(document);
            else
                m_unparsableLine.Log(LogDetail, m_logName, "Skipping an alert document that does not parse (%s).",
                                     tinyxml2::XMLDocument::ErrorIDToName(result));
            // Moves on after a parse error too, so a broken document is not tried again.
            position = stop;
        } else {
            // The tail of a document whose beginning never arrived: go on at the next part.
            size_t next = m_buffer.find(m_boundary, end);
            // With no boundary after the stray end tag, the rest of the buffer is given up.
            position = next != std::string::npos ? next : m_buffer.size();
        }
    }
    m_buffer.clear();
    // Otherwise the next search would begin beyond the start of the new data.
    m_scanned = 0;
}

// Throws away the unfinished document and makes the following Feed calls look for a new starting
// point.
void AlertParser::DropOnOverflow()
{
    if (!m_resyncing)
        m_overflowLine.Log(LogWarning, m_logName,
                           "An alert document grew beyond %u bytes without ending; skipping to the next one.",
                           unsigned(m_limit));
    m_buffer.clear();
    m_scanned = 0;
    m_resyncing = true;
}

void AlertParser::Resynchronise()
{
    size_t boundary = m_buffer.find(m_boundary);
    size_t start = m_buffer.find(kStartTag, 0, kStartTagLength);
    size_t found = std::min(boundary, start);
    // npos is the largest size_t, so the minimum is the earlier of the two hits, and npos only if
    // both searches failed.
    if (found != std::string::npos) {
        m_buffer.erase(0, found);
        m_scanned = 0;
        m_resyncing = false;
        return;
    }
    // Keep only what could be the beginning of a boundary or a start tag cut by the chunk's end.
    size_t keep = std::max(m_boundary.size(), kStartTagLength) - 1;
    // With the default boundary (13 characters) and the start tag (23), keep is 22, so the buffer
    // stays small however long the search lasts.
    if (m_buffer.size() > keep)
        m_buffer.erase(0, m_buffer.size() - keep);
}

// An event whose type or number is missing is dropped without a log line. Types are compared
// exactly, including case.
void AlertParser::Dispatch(const tinyxml2::XMLDocument& document)
{
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr || m_sink == nullptr || std::strcmp(root->Name(), "EventNotificationAlert") != 0)
        return;
    const char* type = FieldText(root, "eventType");
    if (type == nullptr)
        return;
    int id = 0;
    if (std::strcmp(type, "IO") == 0) {
        if (!FieldIdentifier(root, "inputIOPortID", id))
            return;
        EventInfo info = ReadEventInfo(root);
        // info is a local, so the pointer is valid only during the call. The same holds for the
        // other sink calls.
        m_sink->OnAlarmInput(id, &info);
    } else if (std::strcmp(type, "VMD") == 0) {
        if (!FieldIdentifier(root, "channelID", id))
            return;
        EventInfo info = ReadEventInfo(root);
        m_sink->OnMotion(id, &info);
    } else if (std::strcmp(type, "videoloss") == 0) {
        if (!FieldIdentifier(root, "channelID", id))
            return;
        EventInfo info = ReadEventInfo(root);
        m_sink->OnVideoLoss(id, &info);
    } else {
        // Types not built in are looked up by name; unknown ones are ignored.
        int analytic = m_names.IdByAlertType(type);
        if (analytic != AnalyticEventNames::kNone)
            DispatchAnalytic(document, analytic);
    }
}

void AlertParser::DispatchAnalytic(const tinyxml2::XMLDocument& document, int id)
{
    const tinyxml2::XMLElement* root = document.RootElement();
    int channel = 0;
    if (root == nullptr || m_sink == nullptr || !FieldIdentifier(root, "channelID", channel))
        return;
    EventInfo info = ReadEventInfo(root);
    long long count = 0;
    // The count is optional: without it the event still goes out with the default. The limits make
    // the cast to int32_t lossless.
    if (FieldInteger(root, "activePostCount", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                     count))
        info.activePostCount = int32_t(count);
    m_sink->OnAnalytic(channel, &info, id);
}
