#pragma once
// The plug-in library loaded by the test host in a scratch working directory (where its configuration
// file goes), with the device simulator beside it; helpers wait for what the host and the device get.

#include "tests/device/PluginHostFixture.h"
#include "tests/network/StreamSim.h"
#include "tools/devicesim/DeviceSimClient.h"
#include "tools/testhost/TestHost.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace plugintest {

// The plug-in as the host runs it, with the device simulator it is configured against.
class PluginFixture : public pluginhost::PluginHostFixture {
protected:
    size_t CountPackets(uint32_t type, const std::string& text) const
    {
        size_t count = 0;
        for (const testhost::Packet& p : host.Packets())
            count += p.Type() == type && p.data.find(text) != std::string::npos;
        return count;
    }

    // Until the host has at least count packets of the type holding the text (about 15 s at most).
    bool WaitForPackets(uint32_t type, const std::string& text, size_t count = 1)
    {
        return host.WaitFor(
            [&](const std::vector<testhost::Packet>& packets) {
                size_t seen = 0;
                for (const testhost::Packet& p : packets)
                    seen += p.Type() == type && p.data.find(text) != std::string::npos;
                return seen >= count;
            },
            15000);
    }

    // Until the simulator logged at least count requests of the method and path (tries of 20 ms).
    bool WaitForRequests(const std::string& method, const std::string& path, size_t count, int tries = 750)
    {
        for (int i = 0; i < tries; ++i) {
            size_t seen = 0;
            for (const devicesim::LoggedRequest& r : sim.Log())
                seen += r.method == method && r.path == path;
            if (seen >= count)
                return true;
            usleep(20000);
        }
        return false;
    }

    // Until the simulator's stream of that name has been opened (tries of 20 ms, about 15 s).
    bool WaitForOpenStream(const std::string& name)
    {
        for (int i = 0; i < 750; ++i) {
            if (streamsim::Status(sim, name).open >= 1)
                return true;
            usleep(20000);
        }
        return false;
    }

    // The body of the n-th request (from 0) of the method and path; empty when there is none.
    std::string Body(const std::string& method, const std::string& path, size_t n)
    {
        for (const devicesim::LoggedRequest& r : sim.Log())
            if (r.method == method && r.path == path && n-- == 0)
                return r.body;
        return std::string();
    }

    // A host configuration document of the plug-in's devices.
    bool Configure(const std::string& devices)
    {
        return host.Ioctl(2, "<Qarn Delta=\"1\"><Devices ID=\"3473408\">" + devices + "</Devices></Qarn>");
    }

    // A host command document for device 1.
    bool Command(const std::string& children)
    {
        return host.Write(0, "<Qarn><Devices ID=\"3473408\"><Device Number=\"1\">" + children +
                                 "</Device></Devices></Qarn>");
    }

    devicesim::Simulator sim;
};

} // namespace plugintest
