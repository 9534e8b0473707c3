#pragma once
// The source of an RTSP back channel (a send-only audio subsession): queued audio buffers handed
// to the channel's RTP sink one per request, timed from the sample rate.

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <memory>

#include "FramedSource.hh"
#include "UsageEnvironment.hh"

namespace transport {

class BackchannelAudioSource : public FramedSource {
public:
    static constexpr uint32_t kModeCaptureTime = 2; // a buffer keeps the time it was queued
    // Queued audio beyond this is dropped oldest first: nothing may grow without bound.
    static constexpr std::size_t kMaxQueued = 256;

    static BackchannelAudioSource* createNew(UsageEnvironment& env, uint32_t mode, uint16_t sampleSize,
                                             uint16_t sampleRate);

    // Queues a copy of the bytes with the current time of day.
    void PushAudio(const uint8_t* data, uint32_t size);
    void DeliverFrame();

    EventTriggerId EventTrigger() const { return m_eventTrigger; }
    std::size_t QueuedCount() const { return m_queue.size(); }
    uint32_t GetMode() const { return m_mode; }
    uint16_t GetSampleSize() const { return m_sampleSize; }
    uint16_t GetSampleRate() const { return m_sampleRate; }

    void doGetNextFrame() override;
    unsigned frameExtensionLevel() const override;

protected:
    BackchannelAudioSource(UsageEnvironment& env, uint32_t mode, uint16_t sampleSize, uint16_t sampleRate);
    ~BackchannelAudioSource() override;

private:
    struct Record {
        std::unique_ptr<uint8_t[]> data;
        uint32_t size = 0;
        timeval queued = {0, 0};
    };

    static void OnEvent(void* clientData);

    EventTriggerId m_eventTrigger = 0;
    uint32_t m_mode;
    uint16_t m_sampleSize;
    uint16_t m_sampleRate;
    std::deque<Record> m_queue;
};

} // namespace transport
