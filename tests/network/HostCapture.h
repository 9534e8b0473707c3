#pragma once
// Records what the plug-in hands to the host callback (log lines and documents) during a test.

#include "core/ipPlugin.h"

#include <string>
#include <vector>

namespace hostcapture {

struct Sent {
    uint32_t type;
    int32_t level; // log packets
    std::string text;
};

inline std::vector<Sent>& Packets()
{
    static std::vector<Sent> packets;
    return packets;
}

inline int32_t Callback(HostPacket* packet, int32_t)
{
    if (packet->type == HostPacketLog || packet->type == HostPacketStatus || packet->type == HostPacketDescription) {
        std::string text(static_cast<const char*>(packet->data), packet->dataLength);
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        Packets().push_back({packet->type, int32_t(packet->param), text});
    }
    return 0;
}

// Installs the recorder for the life of the object.
struct Scope {
    Scope()
    {
        Packets().clear();
        previous = ipPlugin::GetHostCallback();
        ipPlugin::SetHostCallback(&Callback);
    }
    ~Scope() { ipPlugin::SetHostCallback(previous); }
    HostCallback previous;
};

inline std::vector<Sent> OfType(uint32_t type)
{
    std::vector<Sent> out;
    for (const Sent& s : Packets())
        if (s.type == type)
            out.push_back(s);
    return out;
}

} // namespace hostcapture
