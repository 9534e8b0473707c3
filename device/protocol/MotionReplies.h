#pragma once
// What the motion reply handlers of both dialects share.

#include <tinyxml.h>

#include <cstdint>
#include <string>

class CDevice;
class CInput;

namespace hik {

class CHikProtocolCommon;

// Whether a motion reply handler may write the device's document back: never to a path the device
// refused (its motion settings are then withdrawn from the host and the input records by its own
// schedule), and only once per connection. Asked at most once per reply, so the two writes one
// reply can need (detection switched on, region 1 added) count as one.
class CMotionRewrite {
public:
    CMotionRewrite(CHikProtocolCommon& protocol, CInput& input)
        : m_protocol(protocol),
          m_input(input)
    {
    }

    bool Allowed();

private:
    CHikProtocolCommon& m_protocol;
    CInput& m_input;
    bool m_decided = false;
    bool m_allowed = false;
};

// "... when retrieving " + what, at level 75.
void LogMissingMotionElement(const CDevice& device, const char* what);

// Reads MotionDetection/enabled; false, logged, without one. Detection that is off is switched on in
// the document, and wasOff tells so.
bool ReadMotionEnabled(const CDevice& device, TiXmlHandle motion, bool& wasOff);

// Reads the sensitivity element of the parent into the input with the dialect's conversion; false,
// logged, without one. changed tells whether the input's level changed.
bool ReadMotionSensitivity(const CDevice& device, TiXmlHandle parent, CInput& input,
                           int32_t (*toLevel)(const std::string& text), bool& changed);

} // namespace hik
