#pragma once
// A test with a live555 scheduler and environment of its own; everything the test made in the
// environment must be closed again by its end.

#include <gtest/gtest.h>

#include "BasicUsageEnvironment.hh"

namespace testsupport {

class Live555Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        scheduler = BasicTaskScheduler::createNew();
        env = BasicUsageEnvironment::createNew(*scheduler);
    }
    void TearDown() override
    {
        EXPECT_TRUE(env->reclaim());
        delete scheduler;
    }

    BasicTaskScheduler* scheduler = nullptr;
    BasicUsageEnvironment* env = nullptr;
};

} // namespace testsupport
