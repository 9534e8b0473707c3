// The limit on log lines that a device can make repeat: one line of a kind per minute, the next one
// telling how many were held back, the device's name in front; each kind on its own.

#include "core/LogRateLimit.h"

#include "tests/network/HostCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const int64_t kSecond = 1000000000LL;

std::vector<std::string> Lines()
{
    std::vector<std::string> out;
    for (const hostcapture::Sent& s : hostcapture::OfType(HostPacketLog))
        out.push_back(std::to_string(s.level) + " " + s.text);
    return out;
}

TEST(LogRateLimit, OneLineAMinuteAndThenHowManyWereHeldBack)
{
    hostcapture::Scope capture;
    int64_t now = 1000 * kSecond;
    CLogRateLimit limit([&now] { return now; });

    EXPECT_TRUE(limit.Log(50, "(10.0.0.9)", "Reply %d of %s refused.", 1, "GET"));
    for (int i = 0; i < 100; ++i) {
        now += kSecond / 2;
        EXPECT_FALSE(limit.Log(50, "(10.0.0.9)", "Reply %d of %s refused.", i + 2, "GET"));
    }
    now = 1000 * kSecond + 60 * kSecond - 1;
    EXPECT_FALSE(limit.Log(50, "(10.0.0.9)", "Reply %d of %s refused.", 102, "GET"));
    now += 1;
    EXPECT_TRUE(limit.Log(50, "(10.0.0.9)", "Reply %d of %s refused.", 103, "GET"));
    // Quiet for longer than the interval: the next line goes out alone.
    now += 600 * kSecond;
    EXPECT_TRUE(limit.Log(75, "(10.0.0.9)", "Reply %d of %s refused.", 104, "GET"));
    now += 61 * kSecond;
    EXPECT_TRUE(limit.Log(75, "", "No device."));

    EXPECT_EQ((std::vector<std::string>{"50 (10.0.0.9) - Reply 1 of GET refused.",
                                        "50 (10.0.0.9) - Reply 103 of GET refused. (101 more since 60 s ago)",
                                        "75 (10.0.0.9) - Reply 104 of GET refused.", "75 No device."}),
              Lines());
}

TEST(LogRateLimit, EachKindHasItsOwnLimit)
{
    hostcapture::Scope capture;
    int64_t now = 0;
    CLogRateLimit first([&now] { return now; });
    CLogRateLimit second([&now] { return now; });
    for (int i = 0; i < 5; ++i) {
        first.Log(50, "(a)", "first");
        second.Log(50, "(a)", "second");
    }
    EXPECT_EQ((std::vector<std::string>{"50 (a) - first", "50 (a) - second"}), Lines());
}

TEST(LogRateLimit, ALongTextIsCutNotOverrun)
{
    hostcapture::Scope capture;
    CLogRateLimit limit;
    const std::string text(5000, 'x');
    EXPECT_TRUE(limit.Log(50, "(a)", "%s", text.c_str()));
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_LT(lines[0].size(), 600u);
    EXPECT_EQ(0u, lines[0].find("50 (a) - xxx"));
}

} // namespace
