// A device's alert stream: the multipart body arrives in pieces of any size (the first byte of each
// record of the input says how many bytes follow) and every recognised event reaches the sink.
// A small document limit reaches the overflow and resynchronisation paths with small inputs.

#include "FuzzInput.h"
#include "device/AlertParser.h"

#include <cstring>
#include <string>

namespace {

class CountingSink : public hik::IEventSink {
public:
    void OnMotion(int channel, const EventInfo* info) override { Count(channel, info); }
    void OnVideoLoss(int channel, const EventInfo* info) override { Count(channel, info); }
    void OnAlarmInput(int port, const EventInfo* info) override { Count(port, info); }
    void OnAnalytic(int channel, const EventInfo* info, int id) override { Count(channel + id, info); }

private:
    void Count(int n, const EventInfo* info)
    {
        if (info == nullptr)
            __builtin_trap();
        m_events += static_cast<unsigned>(n) + static_cast<unsigned>(info->eventTime);
    }
    unsigned m_events = 0;
};

AnalyticEventNames Analytics()
{
    AnalyticEventNames names;
    names.idByAlertType = [](const char* type) {
        if (std::strcmp(type, "linedetection") == 0)
            return 0;
        if (std::strcmp(type, "fielddetection") == 0)
            return 1;
        return AnalyticEventNames::kNone;
    };
    names.name = [](int id) { return id == 0 ? std::string("Line Cross") : std::string("Intrusion"); };
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::FuzzInput in(data, size);
    // The boundary comes from the reply's Content-Type line, the input's first line.
    std::string boundary = BoundaryFromHeaderLine(in.Until('\n'));
    if (boundary.empty())
        boundary = kDefaultAlertBoundary;
    CountingSink sink;
    AlertParser parser(&sink, boundary, Analytics(), 4096);
    while (!in.Empty()) {
        size_t got = 0;
        const uint8_t* piece = in.Take(1 + in.Byte() * 8u, got);
        parser.Feed(reinterpret_cast<const char*>(piece), static_cast<unsigned>(got));
        if (parser.Buffered() > 4096 + 2048)
            __builtin_trap(); // the parser keeps no more than its limit and one piece
    }
    return 0;
}
