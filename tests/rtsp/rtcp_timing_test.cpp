// The bookkeeping behind "timestamp=rtcp": how long frames are held before the camera's first
// sender report, and which correction moves arrival-clock times onto the camera's clock.

#include <gtest/gtest.h>

#include <vector>

#include "rtsp/RtcpTiming.h"

namespace {

timeval At(int64_t us)
{
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

struct BoundCase {
    const char* name;
    uint32_t frameSize;
    int64_t intervalUs; // between held frames' times (negative: timestamps leaping back)
    int64_t nowStepUs;  // of the monotonic clock between them
    size_t heldBeforeEnd;
};

TEST(RtcpTiming, HoldEndsAtItsBounds)
{
    const BoundCase cases[] = {
        {"stream time", 1000, 40000, 0, RtcpTiming::kMaxHoldUs / 40000 + 1},
        {"stream time leaping back", 1000, -5000000, 0, 1},
        {"timestamps standing still", 1000, 0, 40000, RtcpTiming::kMaxHoldUs / 40000 + 1},
        {"bytes", 1u << 20, 1000, 0, RtcpTiming::kMaxHoldBytes / (1u << 20)},
        {"frames", 10, 1, 0, RtcpTiming::kMaxHoldFrames},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        RtcpTiming timing;
        timing.Start(true);
        RtcpTiming::Queue queue;
        std::vector<uint8_t> frame(c.frameSize, 0x55);
        size_t held = 0;
        auto hold = [&] {
            const int64_t n = static_cast<int64_t>(held);
            return timing.Hold(queue, frame.data(), c.frameSize, 1, 7, 1000000 + n * c.intervalUs,
                               5000 + n * c.nowStepUs);
        };
        while (held < 100000 && hold())
            ++held;
        EXPECT_EQ(held, c.heldBeforeEnd);
        EXPECT_EQ(queue.size(), held);
        EXPECT_FALSE(timing.Holding());
    }
}

struct StepCase {
    const char* name;
    bool holdRunsOut; // the hold ends by its bound before the first report
    int64_t stepUs;   // the camera's clock less the arrival clock, from the report
    int64_t heldCorrection, liveCorrection;
};

TEST(RtcpTiming, FirstReportCorrectsHeldFramesOrIsCarriedOver)
{
    const StepCase cases[] = {
        {"report within the hold, camera behind", false, -30000000, -30000000, -30000000},
        {"report within the hold, camera ahead", false, 30000000, 30000000, 30000000},
        // Frames went out on the arrival clock: a camera behind it is carried over, one ahead
        // moves times forward.
        {"report after the hold, camera behind", true, -30000000, 0, 0},
        {"report after the hold, camera ahead", true, 30000000, 30000000, 30000000},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        RtcpTiming timing;
        timing.Start(true);
        EXPECT_TRUE(timing.Holding());
        RtcpTiming::Queue queue;
        uint8_t byte = 0;
        int64_t t = timing.ArrivalTime(At(1000000), false, 0);
        EXPECT_EQ(t, 1000000);
        EXPECT_TRUE(timing.Hold(queue, &byte, 1, 1, 7, t, 0));
        EXPECT_EQ(timing.Correction(false, 0), 0);
        if (c.holdRunsOut) {
            EXPECT_FALSE(timing.Hold(queue, &byte, 1, 2, 7, t + RtcpTiming::kMaxHoldUs + 1, 0));
        }
        // The first synchronised unit: its presentation time carries the step.
        EXPECT_EQ(timing.ArrivalTime(At(9000000 + c.stepUs + 100000000), true, c.stepUs), 109000000);
        EXPECT_FALSE(timing.Holding());
        EXPECT_EQ(timing.HeldCorrection(), c.heldCorrection);
        EXPECT_EQ(timing.Correction(true, c.stepUs), c.liveCorrection);
        // A source without a report of its own borrows the first step; a later report of a
        // synchronised one (a little drift) is followed.
        EXPECT_EQ(timing.Correction(false, 0), c.liveCorrection);
        EXPECT_EQ(timing.Correction(true, c.stepUs + 2000), c.liveCorrection + 2000);
    }
}

TEST(RtcpTiming, OtherModesNeverHold)
{
    RtcpTiming timing;
    timing.Start(false);
    RtcpTiming::Queue queue;
    uint8_t byte = 0;
    EXPECT_FALSE(timing.Enabled());
    EXPECT_FALSE(timing.Hold(queue, &byte, 1, 1, 7, 0, 0));
    EXPECT_TRUE(queue.empty());
}

} // namespace
