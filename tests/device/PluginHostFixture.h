#pragma once
// The plug-in library loaded, opened and read by the test host, as the host runs it, in a folder of
// its own (the configuration file lies in the working directory); everything undone at the end.

#include "tests/support/TempFolder.h"
#include "tools/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace pluginhost {

class PluginHostFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.Ok());
        folder = temp.Path();
        ASSERT_EQ(getcwd(previous, sizeof previous), previous);
        ASSERT_EQ(chdir(folder.c_str()), 0);
        std::string error;
        ASSERT_TRUE(host.OpenLibrary(TORVANE_PLUGIN_PATH, &error)) << error;
        host.Load();
        host.Open();
        host.StartRead();
    }

    void TearDown() override
    {
        host.Close();
        host.JoinRead();
        host.Unload();
        host.CloseLibrary();
        EXPECT_EQ(chdir(previous), 0);
    }

    testsupport::TempFolder temp{"plugin-host"};
    testhost::TestHost host;
    std::string folder;
    char previous[4096] = {0};
};

} // namespace pluginhost
