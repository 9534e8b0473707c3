#pragma once
// The host's records read and written by the exports. Only the named fields are touched;
// the padding stands for host fields this plug-in does not use.

#include <cstddef>
#include <cstdint>

#include "core/ipPlugin.h"

struct HostInfo {
    uint32_t unused[3];
    HostCallback callback; // 12
};

struct PluginInfo {
    uint32_t unused0[2];
    uint32_t pluginId;     // 8
    uint32_t infoWord1;    // 12
    uint32_t infoWord2;    // 16
    uint32_t infoConstant; // 20: kPluginInfoConstant
    uint32_t infoWord3;    // 24
    uint8_t unused1[26];
    uint16_t infoFlags; // 54: kPluginInfoFlags
};

struct WriteRequest {
    uint32_t unused[4];
    uint32_t length;  // 16
    const void* data; // 20
    uint32_t address; // 24: MediaAddress
};

struct WriteReply {
    uint32_t unused[5];
    uint32_t taken; // 20: 1 once the plug-in has taken the buffer
};

struct IoctlRequest {
    uint32_t unused0[2];
    uint32_t code; // 8: only kIoctlConfiguration is taken
    uint32_t unused1[2];
    uint32_t length;  // 20
    const void* data; // 24
};

struct IoctlReply {
    uint32_t unused[4];
    uint32_t taken; // 16: 1 once the plug-in has taken the buffer
};

const uint32_t kPluginInfoConstant = 0x2000010;
const uint16_t kPluginInfoFlags = 0x0101;
const uint32_t kIoctlConfiguration = 2;

static_assert(offsetof(HostInfo, callback) == 12, "HostInfo layout");
static_assert(offsetof(PluginInfo, pluginId) == 8, "PluginInfo layout");
static_assert(offsetof(PluginInfo, infoWord1) == 12, "PluginInfo layout");
static_assert(offsetof(PluginInfo, infoWord2) == 16, "PluginInfo layout");
static_assert(offsetof(PluginInfo, infoConstant) == 20, "PluginInfo layout");
static_assert(offsetof(PluginInfo, infoWord3) == 24, "PluginInfo layout");
static_assert(offsetof(PluginInfo, infoFlags) == 54, "PluginInfo layout");
static_assert(offsetof(WriteRequest, length) == 16, "WriteRequest layout");
static_assert(offsetof(WriteRequest, data) == 20, "WriteRequest layout");
static_assert(offsetof(WriteRequest, address) == 24, "WriteRequest layout");
static_assert(offsetof(WriteReply, taken) == 20, "WriteReply layout");
static_assert(offsetof(IoctlRequest, code) == 8, "IoctlRequest layout");
static_assert(offsetof(IoctlRequest, length) == 20, "IoctlRequest layout");
static_assert(offsetof(IoctlRequest, data) == 24, "IoctlRequest layout");
static_assert(offsetof(IoctlReply, taken) == 16, "IoctlReply layout");
