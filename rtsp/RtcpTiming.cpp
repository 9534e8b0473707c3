#include "rtsp/RtcpTiming.h"

#include <cstring>

void RtcpTiming::Start(bool enabled)
{
    *this = RtcpTiming();
    m_enabled = enabled;
    m_holding = enabled;
}

int64_t RtcpTiming::ArrivalTime(const timeval& presentation, bool synchronised, int64_t stepUs)
{
    const int64_t presentationUs = static_cast<int64_t>(presentation.tv_sec) * 1000000 + presentation.tv_usec;
    if (!synchronised)
        stepUs = 0;
    if (synchronised && !m_stepKnown) {
        m_stepKnown = true;
        m_firstStepUs = stepUs;
        m_holding = false;
        // Frames already out on the arrival clock: a camera behind it must not turn times back.
        if (m_sentOnArrival && stepUs < 0)
            m_carryUs = -stepUs;
    }
    return presentationUs - stepUs;
}

int64_t RtcpTiming::Correction(bool synchronised, int64_t stepUs) const
{
    if (!m_stepKnown)
        return 0;
    // A synchronised source follows its own reports, later ones included; one whose first report
    // is still to come borrows the session's first step.
    return (synchronised ? stepUs : m_firstStepUs) + m_carryUs;
}

bool RtcpTiming::Hold(Queue& queue, const uint8_t* data, uint32_t size, uint8_t frameType, uint32_t codecId,
                      int64_t timeUs, int64_t nowUs)
{
    if (!m_holding)
        return false;
    if (!m_anyHeld) {
        m_anyHeld = true;
        m_firstHeldUs = timeUs;
        m_firstHeldNowUs = nowUs;
    }
    // A stream whose timestamps leap either way ends the hold as well as a long one.
    const int64_t span = timeUs - m_firstHeldUs;
    if (m_heldBytes + size > kMaxHoldBytes || m_heldFrames >= kMaxHoldFrames || span > kMaxHoldUs ||
        span < -kMaxHoldUs || nowUs - m_firstHeldNowUs > kMaxHoldUs) {
        m_holding = false;
        m_sentOnArrival = true;
        return false;
    }
    HeldFrame frame;
    frame.bytes.assign(data, data + size);
    frame.frameType = frameType;
    frame.codecId = codecId;
    frame.timeUs = timeUs;
    queue.push_back(std::move(frame));
    m_heldBytes += size;
    ++m_heldFrames;
    return true;
}
