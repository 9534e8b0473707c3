#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// The times of a session whose frames carry the camera's clock once the camera's RTCP sender
// reports have told it ("timestamp=rtcp"). Before the first report a stream only has the clock
// its first packet's arrival anchored; switching from that to the camera's clock would turn the
// times back by the camera's clock error. So frames before the first report are held, for a
// bounded stream time and size, and leave with the camera times the report gives them. When the
// bound passes first, frames go out on the arrival clock, and a later report that would turn the
// times back is carried over instead (times then keep the arrival clock's base).
//
// Times here are microseconds since 1970 on the arrival clock: a unit's presentation time less
// its source's report step. Adding Correction() gives the camera's clock.
class RtcpTiming {
public:
    static constexpr int64_t kMaxHoldUs = 4000000;    // stream time held at most
    static constexpr size_t kMaxHoldBytes = 8u << 20; // frame bytes held at most, all media
    static constexpr size_t kMaxHoldFrames = 2048;    // frames held at most, all media

    struct HeldFrame {
        std::vector<uint8_t> bytes;
        uint8_t frameType = 0;
        uint32_t codecId = 0;
        int64_t timeUs = 0; // on the arrival clock, or the camera's when 'corrected'
        bool corrected = false;
    };
    typedef std::deque<HeldFrame> Queue;

    // A new session; 'enabled' when it runs in this mode.
    void Start(bool enabled);
    bool Enabled() const { return m_enabled; }
    bool Holding() const { return m_holding; }

    // The arrival-clock time of a unit with presentation time 'presentation' whose source is
    // 'synchronised' with report step 'stepUs'; the first synchronised unit ends the hold.
    int64_t ArrivalTime(const timeval& presentation, bool synchronised, int64_t stepUs);
    // What turns an arrival-clock time into the camera's for a unit of a source in that state.
    int64_t Correction(bool synchronised, int64_t stepUs) const;
    // The same for frames held before the first report (and sent once the hold ended).
    int64_t HeldCorrection() const { return m_stepKnown ? m_firstStepUs + m_carryUs : 0; }

    // Keeps a copy of a frame (arrival-clock time 'timeUs') while holding; false when it would
    // pass the bounds, which ends the hold. 'nowUs' is a monotonic clock: a stream whose
    // timestamps stand still is not held longer than any other.
    bool Hold(Queue& queue, const uint8_t* data, uint32_t size, uint8_t frameType, uint32_t codecId, int64_t timeUs,
              int64_t nowUs);

private:
    bool m_enabled = false;
    bool m_holding = false;
    bool m_sentOnArrival = false; // the hold ran out before the first report
    bool m_stepKnown = false;
    int64_t m_firstStepUs = 0;
    int64_t m_carryUs = 0;
    size_t m_heldBytes = 0;
    size_t m_heldFrames = 0;
    bool m_anyHeld = false;
    int64_t m_firstHeldUs = 0;
    int64_t m_firstHeldNowUs = 0;
};
