/*
 * Runs nm on the built plug-in and compares the names of its defined dynamic symbols with the
 * expected set, so a missing entry point fails just as an extra one does.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

// The host resolves the plug-in by name: exactly the seven entry points may be visible.
TEST(PluginLibrary, ExportsExactlyTheSevenEntryPoints)
{
    std::string command = std::string("nm -D --defined-only ") + TORVANE_PLUGIN_PATH;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    std::array<char, 512> line{};
    while (fgets(line.data(), line.size(), pipe)) {
        char type = 0;
        char name[400] = {0};
        char address[64] = {0};
        // Type A marks absolute symbols, such as version names, which are not functions.
        if (sscanf(line.data(), "%63s %c %399s", address, &type, name) == 3 && type != 'A')
            exported.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    const std::set<std::string> expected{"Load", "Unload", "Open", "Close", "Read", "Write", "IOCTL"};
    EXPECT_EQ(exported, expected);
}
