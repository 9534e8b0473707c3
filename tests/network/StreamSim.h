/*
 * Talks to the simulator over its control requests and turns the JSON replies into plain structs.
 * The parsing is plain text search rather than a JSON parser, so it depends on the reply's key
 * order and on exactly one space after each colon. Stream and upload bytes travel as hex inside
 * JSON strings: Feed encodes them and Sink decodes them.
 */
#pragma once
// Test-side access to the simulator's alert streams and upload sinks (tools/devicesim/devicesim_streams.py).

#include "tools/devicesim/DeviceSimClient.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace streamsim {

// A field stays or becomes -1 when the reply has no such key, which keeps a missing value apart
// from a real 0.
struct StreamStatus {
    int openings = -1;
    int open = -1;
    long sent = -1;
};

struct SinkRequest {
    std::vector<std::string> headers;
    std::string data;
    bool done = false;
};

inline std::string Hex(const std::string& bytes)
{
    // The loop variable must be unsigned: a negative char would index before the table. Byte 0xA7
    // gives digits[10] and digits[7], "a7".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string Unhex(const std::string& text)
{
    std::string out;
    // Takes two digits per byte, so "0aff" gives 0x0a and 0xff; an odd last digit is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += char(strtol(text.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

inline long Number(const std::string& json, const char* name)
{
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = json.find(key);
    return at == std::string::npos ? -1 : atol(json.c_str() + at + key.size());
}

// The JSON string that starts at `at` (just after its opening quote), with \" and \\ undone.
inline std::string JsonString(const std::string& json, size_t& at)
{
    std::string out;
    while (at < json.size() && json[at] != '"') {
        if (json[at] == '\\' && at + 1 < json.size())
            ++at;
        out += json[at++];
    }
    // Steps over the closing quote, or the caller's scan would take it for the start of another
    // string.
    ++at;
    return out;
}

inline StreamStatus Status(devicesim::Simulator& sim, const std::string& name)
{
    const std::string json = sim.ControlGet("/stream?name=" + name);
    StreamStatus s;
    s.openings = int(Number(json, "openings"));
    s.open = int(Number(json, "open"));
    s.sent = Number(json, "sent");
    return s;
}

inline void Feed(devicesim::Simulator& sim, const std::string& name, const std::string& bytes)
{
    sim.ControlPost("/stream/feed", "{\"name\": \"" + name + "\", \"hex\": \"" + Hex(bytes) + "\"}");
}

inline void Drop(devicesim::Simulator& sim, const std::string& name)
{
    sim.ControlPost("/stream/drop", "{\"name\": \"" + name + "\"}");
}

// Status 0 accepts openings again.
inline void Refuse(devicesim::Simulator& sim, const std::string& name, int status)
{
    sim.ControlPost("/stream/refuse", "{\"name\": \"" + name + "\", \"status\": " + std::to_string(status) + "}");
}

inline std::vector<SinkRequest> Sink(devicesim::Simulator& sim, const std::string& name)
{
    const std::string json = sim.ControlGet("/sink?name=" + name);
    std::vector<SinkRequest> out;
    size_t at = 0;
    while ((at = json.find("{\"headers\": [", at)) != std::string::npos) {
        SinkRequest r;
        // 13 is the length of the searched text, leaving `at` just inside the header list.
        at += 13;
        // A ']' within a header does not end the list, because JsonString consumes the whole
        // quoted text.
        while (at < json.size() && json[at] != ']') {
            if (json[at] == '"') {
                ++at;
                r.headers.push_back(JsonString(json, at));
            } else {
                ++at;
            }
        }
        const size_t data = json.find("\"data\": \"", at);
        if (data == std::string::npos)
            break;
        at = data + 9;
        r.data = Unhex(JsonString(json, at));
        r.done = json.compare(json.find("\"done\": ", at) + 8, 4, "true") == 0;
        out.push_back(r);
    }
    return out;
}

} // namespace streamsim
