/*
 * Checks the filters that decide which host writes and ioctls the plug-in takes, and the stall
 * warning that is logged once per process. The filters are called directly with numbers; the
 * warning goes out through the host callback, where Record keeps log messages for the test to
 * compare. The callback has to be set before the first stall check and is cleared at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/HostBoundary.h"
#include "core/HostRecords.h"
#include "core/ipPlugin.h"

namespace {

std::mutex linesLock;
// Filled under linesLock, because any of the producer threads may be the one that logs.
std::vector<std::pair<uint32_t, std::string>> lines;

int32_t Record(HostPacket* packet, int32_t)
{
    if (packet->type == HostPacketLog && packet->code == HostCodeLogMessage) {
        std::lock_guard<std::mutex> guard(linesLock);
        lines.emplace_back(packet->param, std::string(static_cast<const char*>(packet->data)));
    }
    return 0;
}

const uint32_t kId = 0x350000;

} // namespace

TEST(WriteFilter, AddressesAndLengths)
{
    // An address such as 0x350118 splits into plug-in byte 0x35, device byte 0x01 and channel
    // 0x18. Device byte 0 makes it a command document, but the bare id 0x350000 is refused.
    struct Case {
        uint32_t address;
        uint32_t length;
        bool accepted;
        const char* why;
    };
    const Case cases[] = {
        {0x350000, 10, false, "exactly the plug-in id"},
        {0x350005, 10, true, "plug-in byte with a channel: a command document"},
        {0x000005, 10, true, "device byte 0, any plug-in byte: a command document"},
        {0x000000, 10, true, "address 0: a command document"},
        {0x360100, 10, false, "another plug-in's device"},
        {0x000100, 10, false, "device set without this plug-in's byte"},
        {0x350118, 10, true, "this plug-in's device 1, talk-back channel"},
        {0x70350118, 10, true, "the context bits are not compared"},
        {0x70360118, 10, false, "context bits do not make another plug-in's device ours"},
        {0x350118, 0, false, "empty"},
        {0x350005, 0, false, "empty command"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ipPlugin::AcceptWrite(c.address, c.length, kId), c.accepted) << c.why;
}

TEST(IoctlFilter, OnlyNonEmptyConfiguration)
{
    EXPECT_TRUE(ipPlugin::AcceptIoctl(2, 1));
    EXPECT_FALSE(ipPlugin::AcceptIoctl(2, 0));
    for (uint32_t code : {0u, 1u, 3u, 0x102u})
        EXPECT_FALSE(ipPlugin::AcceptIoctl(code, 10)) << code;
}

// The warning is armed once per process: this program holds only this test.
TEST(StallWarning, OncePerProcessAcrossThreads)
{
    ipPlugin::SetHostCallback(&Record);
    // 4000 does not warn, and this check must leave the warning armed for the threads below.
    EXPECT_FALSE(ipPlugin::CheckStallWarning(4000));
    EXPECT_TRUE(lines.empty());

    std::atomic<int> logged{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                if (ipPlugin::CheckStallWarning(4001 + i))
                    ++logged;
        });
    for (std::thread& p : producers)
        p.join();
    // 800 calls with values above 4000 compete for one warning. The joins come first, so lines can
    // be read here without the lock.
    EXPECT_EQ(logged.load(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 100u);
    EXPECT_EQ(lines[0].second, "The plug-in appears to have stalled.");

    EXPECT_FALSE(ipPlugin::CheckStallWarning(5000));
    EXPECT_EQ(lines.size(), 1u);
    ipPlugin::SetHostCallback(nullptr);
}
