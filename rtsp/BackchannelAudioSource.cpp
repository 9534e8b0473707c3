/*
 * Feeds queued audio to a live555 sink, one buffer per request. PushAudio stores a time-stamped
 * copy in a bounded queue; a sink's request or the event trigger leads to DeliverFrame, which
 * fills the FramedSource fields from the oldest buffer and reports completion.
 */
#include "rtsp/BackchannelAudioSource.h"

#include <cstring>
#include <new>

namespace transport {

BackchannelAudioSource* BackchannelAudioSource::createNew(UsageEnvironment& env, uint32_t mode, uint16_t sampleSize,
                                                          uint16_t sampleRate)
{
    return new BackchannelAudioSource(env, mode, sampleSize, sampleRate);
}

BackchannelAudioSource::BackchannelAudioSource(UsageEnvironment& env, uint32_t mode, uint16_t sampleSize,
                                               uint16_t sampleRate)
    : FramedSource(env),
      m_mode(mode),
      m_sampleSize(sampleSize),
      m_sampleRate(sampleRate)
{
    m_eventTrigger = envir().taskScheduler().createEventTrigger(&OnEvent);
}

BackchannelAudioSource::~BackchannelAudioSource()
{
    // An id of 0 means no trigger was obtained. Deleting it keeps the scheduler from calling
    // OnEvent with a destroyed object.
    if (m_eventTrigger != 0)
        envir().taskScheduler().deleteEventTrigger(m_eventTrigger);
    m_queue.clear();
}

unsigned BackchannelAudioSource::frameExtensionLevel() const
{
    return 1;
}

void BackchannelAudioSource::OnEvent(void* clientData)
{
    auto* self = static_cast<BackchannelAudioSource*>(clientData);
    if (self)
        self->DeliverFrame();
}

void BackchannelAudioSource::PushAudio(const uint8_t* data, uint32_t size)
{
    Record record;
    gettimeofday(&record.queued, nullptr);
    // Null or empty input, or a failed allocation, still queues a record, with size 0; it is later
    // delivered as an empty frame.
    if (data && size) {
        record.data.reset(new (std::nothrow) uint8_t[size]);
        if (record.data) {
            memcpy(record.data.get(), data, size);
            record.size = size;
        }
    }
    // Makes room before adding: with 256 records waiting, the next push discards the oldest and
    // the count stays 256.
    if (m_queue.size() >= kMaxQueued)
        m_queue.pop_front();
    m_queue.push_back(std::move(record));
    if (m_queue.size() > 1 && m_eventTrigger != 0)
        envir().taskScheduler().triggerEvent(m_eventTrigger, this);
}

void BackchannelAudioSource::doGetNextFrame()
{
    if (!m_queue.empty())
        DeliverFrame();
}

void BackchannelAudioSource::DeliverFrame()
{
    // An event can arrive with no request pending or after the queue was drained; a pending
    // request then simply stays open.
    if (!isCurrentlyAwaitingData() || m_queue.empty())
        return;
    // Taken off the queue before completion is reported, because the sink's callback may request
    // the next frame at once and re-enter this method.
    Record record = std::move(m_queue.front());
    m_queue.pop_front();

    fFrameSize = record.size;
    fNumTruncatedBytes = 0;
    // What does not fit is lost with the record: 1500 bytes into room for 1000 deliver 1000 and
    // report 500 truncated.
    if (fFrameSize > fMaxSize) {
        fNumTruncatedBytes = fFrameSize - fMaxSize;
        fFrameSize = fMaxSize;
    }
    if (m_mode == kModeCaptureTime) {
        fPresentationTime = record.queued;
    } else {
        gettimeofday(&fPresentationTime, nullptr);
    }
    // A rate of 0 counts as 8000. The duration covers the whole record, even when truncated: 160
    // bytes at 8000 give 20000 microseconds.
    uint32_t rate = m_sampleRate ? m_sampleRate : 8000;
    fDurationInMicroseconds =
        static_cast<unsigned>(static_cast<float>(record.size) / static_cast<float>(rate) * 1000000.0f);
    if (fFrameSize > 0 && fTo)
        memcpy(fTo, record.data.get(), fFrameSize);
    // Must stay last: the callback may request another frame or close this source, so no member
    // may be touched afterwards.
    FramedSource::afterGetting(this);
}

} // namespace transport
