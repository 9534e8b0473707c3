#pragma once
// Whether a motion reply handler may write the device's document back: never to a path the device
// refused (its motion settings are then withdrawn from the host and the input records by its own
// schedule), and only once per connection. Asked at most once per reply, so the two writes one
// reply can need (detection switched on, region 1 added) count as one.

#include <cstdint>

class CInput;

namespace hik {

class CHikProtocolCommon;

class CMotionRewrite {
public:
    CMotionRewrite(CHikProtocolCommon& protocol, CInput& input) : m_protocol(protocol), m_input(input) {}

    bool Allowed();

private:
    CHikProtocolCommon& m_protocol;
    CInput& m_input;
    bool m_decided = false;
    bool m_allowed = false;
};

} // namespace hik
