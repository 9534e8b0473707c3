#pragma once
// The device's alert stream: a multipart HTTP body whose parts carry EventNotificationAlert documents.
// The parser cuts complete documents out of the byte stream however it is chunked, reads their fields
// and hands each recognised event to an event sink.

#include "core/LogRateLimit.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
}

// One event as the alert stream reported it.
struct EventInfo {
    int32_t notActive = 1;        // 0 when the event's state text begins with "active"
    int64_t eventTime = 0;        // nanoseconds since 1970 UTC
    int32_t activePostCount = -1; // analytic events only
};

namespace hik {

// Receives the events of the alert stream.
class IEventSink {
public:
    virtual void OnMotion(int channel, const EventInfo* info) = 0;
    virtual void OnVideoLoss(int channel, const EventInfo* info) = 0;
    virtual void OnAlarmInput(int port, const EventInfo* info) = 0;
    virtual void OnAnalytic(int channel, const EventInfo* info, int id) = 0;
    virtual ~IEventSink() = default;
};

} // namespace hik

// The analytic id of an alert event type, and the display name of an id; the device protocols own the
// table. An empty lookup knows no analytic events.
struct AnalyticEventNames {
    static constexpr int kNone = 11; // the id of a type that is not an analytic event

    std::function<int(const char* alertType)> idByAlertType;
    std::function<std::string(int id)> name;

    int IdByAlertType(const char* alertType) const;
    std::string Name(int id) const;
};

// The boundary a stream uses when its headers name none.
extern const char* const kDefaultAlertBoundary;

// The multipart boundary ("--" and the value) named by a "boundary=" parameter in one header line, or
// an empty text when the line names none or an empty one. The value runs to the end of the line; only
// the line's own CR LF (or LF, or CR) is taken off.
std::string BoundaryFromHeaderLine(const std::string& line);

// Nanoseconds since 1970 of a "YYYY-MM-DDTHH:MM:SS" device time (taken as UTC; a zone suffix is
// ignored), or of the system clock's current time when the text is not such a time.
int64_t ParseAlertTime(const char* text);

class AlertParser {
public:
    // The most the parser keeps of a document that has not ended yet.
    static constexpr size_t kDefaultLimit = 256 * 1024;

    // The sink is not owned; the boundary is copied.
    AlertParser(hik::IEventSink* sink, const std::string& boundary, AnalyticEventNames names = {},
                size_t limit = kDefaultLimit);

    void Feed(const char* data, unsigned length);

    // A device that keeps sending broken documents gets one line of each kind per interval; the
    // next line that goes out tells how many were held back.
    static constexpr int64_t kLogIntervalNs = CLogRateLimit::kIntervalNs;
    // The device's name put in front of the parser's log lines ("host - ..."), so that the lines
    // of many cameras can be told apart.
    void SetLogName(const std::string& name) { m_logName = name; }
    // Test seam: the monotonic clock (nanoseconds) of the log interval.
    void SetClock(const std::function<int64_t()>& now)
    {
        m_overflowLine.SetClock(now);
        m_unparsableLine.SetClock(now);
    }

    // The bytes held for the next call.
    size_t Buffered() const { return m_buffer.size(); }

    void Dispatch(const tinyxml2::XMLDocument& document);
    void DispatchAnalytic(const tinyxml2::XMLDocument& document, int id);

private:
    void Process();
    void Resynchronise();
    void DropOnOverflow();

    hik::IEventSink* m_sink;
    std::string m_boundary;
    AnalyticEventNames m_names;
    size_t m_limit;
    std::string m_buffer;
    size_t m_scanned = 0;     // no end tag starts before this offset of the buffer
    bool m_resyncing = false; // after an overflow: skipping to the next boundary or start tag
    std::string m_logName;
    CLogRateLimit m_overflowLine;
    CLogRateLimit m_unparsableLine;
};
