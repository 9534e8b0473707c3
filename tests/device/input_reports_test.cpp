// A stream's event reports cost a walk of the device's event states only when something the walk
// could report changed: an event, an expiry that ends a state, a restart that forgot what was
// reported, new analytic rules. Passes in between cost nothing, and what changed is still reported.

#include "device/InputStream.h"

#include "device/NotifyEvent.h"
#include "rtsp/ZelmarRTSPInput.h"
#include "tests/network/HostCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

namespace {

const int64_t kNs = 1000000000;
const int64_t kDeviceTime = 1700000000;

class InputReports : public ::testing::Test {
protected:
    InputReports()
        : session(nullptr, 3, 0, 0, true),
          stream(session, events),
          sink(ipcam::SEndpoint("10.1.2.3", 1, 1, 80), nullptr, nullptr, nullptr, "path", AnalyticEventNames(),
               [this] { return now; })
    {
        target.device = 3;
        target.input = 0;
        target.streamType = 0;
        target.bank = 1;
    }

    void Motion(int channel, bool active)
    {
        EventInfo info;
        info.notActive = active ? 0 : 1;
        info.eventTime = kDeviceTime * kNs;
        static_cast<hik::IEventSink&>(sink).OnMotion(channel, &info);
    }

    // Reports over a few passes; returns the walks they cost.
    uint32_t Passes(int passes = 20)
    {
        const uint32_t before = stream.ReportWalks();
        for (int i = 0; i < passes; ++i)
            stream.ReportEvents(sink, target, {}, AnalyticEventNames());
        return stream.ReportWalks() - before;
    }

    // Motion reports sent since the last call: (active, ended).
    std::pair<size_t, size_t> Reported()
    {
        std::pair<size_t, size_t> counts(0, 0);
        for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketStatus)) {
            counts.first += s.text.find("Motion=\"1\"") != std::string::npos;
            counts.second += s.text.find("Motion=\"0\"") != std::string::npos;
        }
        hostcapture::Packets().clear();
        return counts;
    }

    hostcapture::Scope capture;
    uint32_t now = 1000;
    ZelmarRTSPInput session;
    CInputEventState events{[] { return int64_t(1800000000); }};
    CInputStream stream;
    CNotifyEvent sink;
    SInputEventTarget target;
};

TEST_F(InputReports, AWalkFollowsOnlyAChangeAndEveryChangeIsStillReported)
{
    EXPECT_EQ(Passes(), 1u) << "the first pass looks once";
    EXPECT_EQ(Passes(), 0u) << "nothing changed: no walk";

    struct Row {
        const char* what;
        std::function<void()> change;
        uint32_t walks;
        std::pair<size_t, size_t> reported; // motion reports (active, ended) that follow
    } rows[] = {
        {"motion starts", [&] { Motion(1, true); }, 1, {1, 0}},
        {"an expiry that ends nothing", [&] { sink.ExpireIfDue(); }, 0, {0, 0}},
        {"the unrefreshed motion expires",
         [&] {
             now += CNotifyEvent::kExpiryMs + CNotifyEvent::kExpiryIntervalMs;
             sink.ExpireIfDue();
         },
         1,
         {0, 1}},
        {"an expiry after it",
         [&] {
             now += CNotifyEvent::kExpiryIntervalMs;
             sink.ExpireIfDue();
         },
         0,
         {0, 0}},
        {"motion again, then a restart forgets it was reported",
         [&] {
             Motion(1, true);
             Passes(1);
             Reported();
             stream.Restart(false);
         },
         1,
         {1, 0}},
        {"new analytic rules", [&] { stream.RequestReport(); }, 1, {0, 0}},
        {"another bank", [&] { target.bank = 2; }, 1, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reported();
        row.change();
        EXPECT_EQ(Passes(), row.walks);
        EXPECT_EQ(Reported(), row.reported);
    }
}

} // namespace
