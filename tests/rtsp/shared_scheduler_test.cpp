// The RTSP sessions' one scheduler: a session that never connects costs no descriptor, sessions that
// connect share one scheduler, which goes with the last of them; while it exists it is one of the
// loop's sources, whose one descriptor wakes the loop's select when work is due.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "BasicUsageEnvironment.hh"
#include "core/LoopSources.h"
#include "rtsp/SharedRtspScheduler.h"
#include "rtsp/ZelmarRTSPInput.h"
#include "tests/support/OpenDescriptors.h"

namespace {

using testsupport::OpenDescriptors;

TEST(SharedRtspScheduler, SessionsThatNeverConnectHoldNoDescriptor)
{
    const int before = OpenDescriptors();
    std::vector<std::unique_ptr<ZelmarRTSPInput>> sessions;
    for (uint32_t device = 1; device <= 8; ++device) {
        sessions.emplace_back(new ZelmarRTSPInput(nullptr, device, 0, 1, true));
        sessions.back()->SetName("sub-stream");
    }
    EXPECT_EQ(OpenDescriptors(), before) << "no scheduler, environment or socket before a connect";
    sessions.clear();
    EXPECT_EQ(OpenDescriptors(), before);
}

// One pass of the loop over the sources, with a select that waits at most 'ms'.
int LoopPass(int ms)
{
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    const int highest = ipcam::LoopSourcesFdSet(&r, &w, &e);
    timeval tv{0, ms * 1000};
    const int ready = select(highest + 1, &r, &w, &e, &tv);
    if (ready >= 0)
        ipcam::LoopSourcesProcessFds(&r, &w, &e);
    return highest;
}

int g_ran = 0;
void CountRun(void*)
{
    ++g_ran;
}

TEST(SharedRtspScheduler, OneSchedulerWhileAnyoneHoldsItWakingTheLoopsSelect)
{
    const int before = OpenDescriptors();
    std::shared_ptr<SharedRtspScheduler> first = SharedRtspScheduler::Acquire();
    ASSERT_TRUE(first);
    std::shared_ptr<SharedRtspScheduler> second = SharedRtspScheduler::Acquire();
    EXPECT_EQ(first, second);
    EXPECT_EQ(OpenDescriptors(), before + 3) << "its epoll, timer and event descriptors, once";

    // The loop selects on its one descriptor and runs what became due.
    g_ran = 0;
    first->Scheduler().scheduleDelayedTask(1000, &CountRun, nullptr);
    const bool previous = ipcam::SetLoopDrivesSources(true);
    for (int i = 0; i < 50 && g_ran == 0; ++i)
        EXPECT_GE(LoopPass(20), 0);
    EXPECT_EQ(g_ran, 1) << "the timer made the descriptor readable";
    ipcam::SetLoopDrivesSources(previous);

    first.reset();
    second.reset();
    EXPECT_EQ(OpenDescriptors(), before) << "gone with the last holder";
    EXPECT_EQ(LoopPass(0), -1) << "and no longer among the loop's sources";
    std::shared_ptr<SharedRtspScheduler> again = SharedRtspScheduler::Acquire();
    ASSERT_TRUE(again) << "made again when a session connects later";
}

} // namespace
