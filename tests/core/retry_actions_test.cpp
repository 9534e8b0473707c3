/*
 * Checks the retry timers, and the socket monitor that works through one of them, without
 * sleeping. Place moves the recorded attempts into the past and Check is then asked for its
 * verdict: the first attempt gives the age of the whole effort, the last one the time already
 * waited. The monitor holds a pointer to the retry action it is given, so its calls change that
 * action too. Its messages go to standard output, which the tests capture around the calls
 * concerned.
 */
#include "core/RetryActions.h"

#include "core/Utilities.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using yxServerShared::BackOffRetry;
using yxServerShared::PeriodicRetry;

namespace {

constexpr uint32_t kSec = 1000;
constexpr uint32_t kMin = 60 * kSec;

// Attempts placed relative to now on the millisecond clock (first/last ago, in ms).
template <class R> void Place(R& retry, uint32_t firstAgo, uint32_t lastAgo)
{
    // The clock is read once so that the gap between the two attempts is exact. If the clock is
    // still smaller than an offset, the unsigned subtraction wraps, and a later subtraction in the
    // same type gives the right age back.
    const uint32_t now = NowMs();
    retry.SetTimes(now - firstAgo, now - lastAgo);
}

// The delay applied is the smaller of the one set and a cap that grows with the age of the first
// attempt. With 120 s set, an effort 2 minutes old waits 15 s, one of 10 minutes 60 s, and one of
// 120 minutes the full 120 s. A delay of 10 s lies under the cap and stays as it is.
TEST(BackOffRetry, CapsLongDelaysWhileTheConnectionIsYoung)
{
    std::unique_ptr<BackOffRetry> r(CreateBackOffRetry());
    EXPECT_EQ(r->Check(), RetryReady) << "no attempt yet";
    struct Case {
        uint32_t delay, firstAgo, lastAgo;
        RetryState state;
        uint32_t applied;
    } cases[] = {
        {120 * kSec, 2 * kMin, 16 * kSec, RetryReady, 15 * kSec},
        {120 * kSec, 2 * kMin, 10 * kSec, RetryNotYet, 15 * kSec},
        {120 * kSec, 10 * kMin, 30 * kSec, RetryNotYet, 60 * kSec},
        {120 * kSec, 10 * kMin, 61 * kSec, RetryReady, 60 * kSec},
        {120 * kSec, 120 * kMin, 90 * kSec, RetryNotYet, 120 * kSec},
        {120 * kSec, 120 * kMin, 121 * kSec, RetryReady, 120 * kSec},
        {10 * kSec, 1 * kMin, 9 * kSec, RetryNotYet, 10 * kSec},
        {10 * kSec, 1 * kMin, 11 * kSec, RetryReady, 10 * kSec},
    };
    for (const Case& c : cases) {
        r->SetDelay(c.delay);
        Place(*r, c.firstAgo, c.lastAgo);
        EXPECT_EQ(r->Check(), c.state) << c.delay << " " << c.firstAgo << " " << c.lastAgo;
        EXPECT_EQ(r->GetTimes().currentDelay, c.applied);
    }
}

TEST(PeriodicRetry, ReadyEveryIntervalUntilTheMaximum)
{
    std::unique_ptr<PeriodicRetry> r(CreatePeriodicRetry(5 * kSec, 60 * kSec));
    EXPECT_EQ(r->Check(), RetryReady);
    Place(*r, 10 * kSec, 4 * kSec);
    EXPECT_EQ(r->Check(), RetryNotYet);
    Place(*r, 10 * kSec, 5 * kSec);
    EXPECT_EQ(r->Check(), RetryReady);
    // Expiry goes before the interval: only 1 s of the 5 s has passed, yet the answer is
    // RetryExpired because the first attempt is 60 s old.
    Place(*r, 60 * kSec, 1 * kSec);
    EXPECT_EQ(r->Check(), RetryExpired);
    r->MarkAttempt(); // the first attempt stays where it was
    EXPECT_EQ(r->Check(), RetryExpired);
    r->Reset();
    EXPECT_EQ(r->Check(), RetryReady);
    r->MarkAttempt();
    EXPECT_EQ(r->Check(), RetryNotYet);
    r->Restart();
    EXPECT_EQ(r->GetTimes().lastAttempt, 0u);
    EXPECT_EQ(r->Check(), RetryReady);
}

TEST(RetryAction, BaseOnlyKnowsExpiry)
{
    yxServerShared::RetryAction base;
    EXPECT_EQ(base.Check(), RetryNotExpired);
}

TEST(SocketActivityMonitor, ClosingWithoutDataIsSaidOnce)
{
    std::unique_ptr<BackOffRetry> r(CreateBackOffRetry());
    SocketActivityMonitor m(r.get(), "cam", true);
    const std::string opened = m.OnOpen();
    EXPECT_EQ(opened, "Socket[cam] Attempting open at 0");
    testing::internal::CaptureStdout();
    m.OnClose();
    m.OnClose();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Socket[cam] CLOSING with NO DATA TRANSFER\n");

    // After data a close resets the monitor and its retry action, silently.
    m.OnOpen();
    m.OnData();
    testing::internal::CaptureStdout();
    m.OnClose();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r->GetTimes().firstAttempt, 0u);
    EXPECT_EQ(r->GetTimes().lastAttempt, 0u);
}

TEST(SocketActivityMonitor, RetryLines)
{
    std::unique_ptr<BackOffRetry> r(CreateBackOffRetry());
    SocketActivityMonitor m(r.get(), nullptr, true);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m.CanRetry(30));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Socket[] retry = READY - FIRST ATTEMPT\n");
    // No delay was set here, and the cap for an effort 20 s old makes the wait 15 s. The line
    // prints whole seconds, so the few milliseconds between Place and CanRetry don't show.
    Place(*r, 20 * kSec, 5 * kSec);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.CanRetry(30));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Socket[] retry = NOT YET, time is 5 of 15, Started 20 ago, Max = 30\n");
}

TEST(SocketActivityMonitor, InactivityAfterTheGivenSeconds)
{
    std::unique_ptr<BackOffRetry> r(CreateBackOffRetry());
    SocketActivityMonitor quiet(r.get(), "s", false);
    quiet.OnOpen();
    EXPECT_TRUE(quiet.IsActive(10));

    SocketActivityMonitor m(r.get(), "s", true);
    m.OnOpen();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.IsActive(0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Socket[s] has detected INACTIVITY after 0 S (no data transferred)\n");
    m.OnData();
    EXPECT_TRUE(m.IsActive(10));
}

} // namespace
