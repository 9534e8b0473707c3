// Whether a reply came from somewhere else than asked: an authentication round trip is not a
// redirect (libcurl counts it among its follow-ups), a Location the server sent is one.

#include "network/CurlHttpChannel.h"

#include "ChannelHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Case {
    const char* name;
    const char* auth;  // the simulator's scheme
    const char* rules; // its rules
    const char* path;  // what the channel asks for
    bool redirected;
};

TEST(RedirectDetection, AuthenticationRetriesAreNotRedirectsButLocationsAre)
{
    const Case cases[] = {
        {"digest challenge answered", "digest", "[{\"path\": \"/d\", \"body\": \"ok\"}]", "/d", false},
        {"basic challenge answered", "basic", "[{\"path\": \"/d\", \"body\": \"ok\"}]", "/d", false},
        {"no challenge", "none", "[{\"path\": \"/d\", \"body\": \"ok\"}]", "/d", false},
        {"redirect after a digest challenge", "digest",
         "[{\"path\": \"/r\", \"action\": \"redirect\", \"location\": \"/t\"}, {\"path\": \"/t\", \"body\": \"t\"}]",
         "/r", true},
        {"redirect without a challenge", "none",
         "[{\"path\": \"/r\", \"action\": \"redirect\", \"location\": \"/t\"}, {\"path\": \"/t\", \"body\": \"t\"}]",
         "/r", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Loop loop;
        devicesim::Simulator sim;
        sim.Config(std::string("{\"auth\": \"") + c.auth + "\"}");
        sim.Rules(c.rules);
        ipcam::SCredentials credentials;
        credentials.userName = "admin";
        credentials.password = "secret";
        ipcam::CCurlHttpChannel channel(credentials, 3, "", loop.delayed);

        harness::Outcome o;
        ipcam::DataHandler data;
        ipcam::ErrorHandler error;
        ipcam::HeaderHandler header;
        harness::Bind(o, data, error, false);
        std::string url = sim.HttpUrl(c.path);
        channel.Execute(url, 5, 20, &ipcam::PrepareGet, header, data, error);
        ASSERT_TRUE(loop.RunUntil([&o]() { return o.Done(); }));
        ASSERT_EQ(o.dataCalls, 1) << o.code;
        EXPECT_EQ(channel.IsRedirected(), c.redirected);
        EXPECT_EQ(channel.GetRedirectScheme(), c.redirected ? 1u : 0u);
    }
}

} // namespace
