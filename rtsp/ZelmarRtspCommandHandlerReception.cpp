// Units received on the chosen subsessions: wall-clock times by the timestamp mode, framing by
// the packet handlers, hand-over of complete frames, buffer growth and the session keep-alive.

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "MediaSession.hh"
#include "RTPSource.hh"
#include "TransportMediaSession.h"
#include "pasync.h"
#include "ptime.h"
#include "rtsp/ZelmarRtspCommandHandler.h"

namespace {

const int64_t kUnixEpochMs = pt::unixepoch; // ptypes milliseconds of 1970-01-01
const int64_t kReanchorMs = 60999;
// The largest step back of the camera's clock between a track's frames that is held level.
const int64_t kLevelledStepMs = 1000;

} // namespace

timeval ZelmarRtspCommandHandler::UnixTimeval(int64_t calendarMs)
{
    int64_t unixMs = calendarMs - kUnixEpochMs;
    timeval time;
    time.tv_sec = static_cast<time_t>(unixMs / 1000);
    time.tv_usec = static_cast<suseconds_t>((unixMs % 1000) * 1000);
    return time;
}

int64_t ZelmarRtspCommandHandler::CameraTimeWithOffset(int64_t camera, bool reanchor, int64_t nowCalendarMs)
{
    int64_t now = nowCalendarMs >= 0 ? nowCalendarMs : static_cast<int64_t>(pt::now(true));
    int64_t adjusted = camera + m_wallClockOffset;
    int64_t drift = now - adjusted;
    if (drift > kReanchorMs || drift < -kReanchorMs || reanchor) {
        m_wallClockOffset = now - camera;
        return now;
    }
    return adjusted;
}

int64_t ZelmarRtspCommandHandler::ToWallClock(timeval* time)
{
    return ToWallClock(time, -1);
}

int64_t ZelmarRtspCommandHandler::ArrivalCalendarMs(MediaSubsession& subsession)
{
    RTPSource* rtp = subsession.rtpSource();
    if (!rtp)
        return -1;
    const timeval& arrival = rtp->curPacketArrivalTime();
    if (arrival.tv_sec == 0)
        return -1;
    return static_cast<int64_t>(pt::utodatetime(arrival.tv_sec)) + static_cast<int32_t>(arrival.tv_usec) / 1000;
}

int64_t ZelmarRtspCommandHandler::ToWallClock(timeval* time, int64_t nowCalendarMs)
{
    int64_t camera = static_cast<int64_t>(pt::utodatetime(static_cast<time_t>(time->tv_sec))) +
                     static_cast<int32_t>(time->tv_usec) / 1000;
    int64_t result;
    if (settings.timestampArrival) {
        result = nowCalendarMs >= 0 ? nowCalendarMs : static_cast<int64_t>(pt::now(true));
    } else if (settings.timestampTrusted) {
        result = camera;
    } else {
        result = CameraTimeWithOffset(camera, time->tv_sec == 0, nowCalendarMs);
    }
    *time = UnixTimeval(result);
    return result;
}

bool ZelmarRtspCommandHandler::RtcpUnitTime(MediaSubsession& subsession, const timeval& presentation,
                                            int64_t& arrivalUs, int64_t& correctionUs)
{
    RTPSource* rtp = subsession.rtpSource();
    bool synchronised = rtp && rtp->hasBeenSynchronizedUsingRTCP();
    int64_t step = rtp ? rtp->curPacketSynchronisationStepUs() : 0;
    arrivalUs = m_rtcpTiming.ArrivalTime(presentation, synchronised, step);
    correctionUs = m_rtcpTiming.Correction(synchronised, step);
    if (synchronised)
        settings.timestampRtcpPending = settings.timestampArrival = false;
    return synchronised;
}

void ZelmarRtspCommandHandler::DeliverOnCameraClock(bool video, uint32_t size, uint8_t frameType, uint32_t codecId,
                                                    int64_t arrivalUs, int64_t correctionUs)
{
    MediaBuffer& buffer = video ? m_video.buffer : m_audio.buffer;
    const uint8_t* frame = video ? VideoFrameData() : m_audio.buffer.GetData();
    RtcpTiming::Queue& held = video ? m_heldVideo : m_heldAudio;
    if (m_rtcpTiming.Holding()) {
        int64_t nowUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        if (m_rtcpTiming.Hold(held, frame, size, frameType, codecId, arrivalUs, nowUs))
            return;
    }
    if (held.empty()) {
        SendOnCameraClock(video, size, frameType, codecId, arrivalUs + correctionUs);
        return;
    }
    // The held frames go first, through the buffer that holds this one: it waits behind them.
    RtcpTiming::HeldFrame current;
    current.bytes.assign(frame, frame + size);
    current.frameType = frameType;
    current.codecId = codecId;
    current.timeUs = arrivalUs + correctionUs;
    current.corrected = true;
    held.push_back(std::move(current));
    while (!held.empty()) {
        RtcpTiming::HeldFrame frame = std::move(held.front());
        held.pop_front();
        uint32_t length = static_cast<uint32_t>(frame.bytes.size());
        uint32_t granted = 0;
        uint8_t* to = buffer.GetBuffer(length, &granted);
        if (!to || granted < length)
            continue;
        memcpy(to, frame.bytes.data(), length);
        if (video)
            m_videoFrameData = to;
        int64_t cameraUs = frame.corrected ? frame.timeUs : frame.timeUs + m_rtcpTiming.HeldCorrection();
        SendOnCameraClock(video, length, frame.frameType, frame.codecId, cameraUs);
    }
}

void ZelmarRtspCommandHandler::SendOnCameraClock(bool video, uint32_t size, uint8_t frameType, uint32_t codecId,
                                                 int64_t cameraUs)
{
    if (m_state != RtspStatePlay)
        return;
    int64_t wall = CameraTimeWithOffset(cameraUs / 1000 + kUnixEpochMs, false);
    // A track's own first report may place it a little behind the first report of another,
    // whose step it borrowed until then (their first packets' arrival was late by different
    // amounts): such a step back is held level instead.
    int64_t& last = video ? m_lastVideoWall : m_lastAudioWall;
    if (wall < last && last - wall <= kLevelledStepMs)
        wall = last;
    last = wall;
    timeval time = UnixTimeval(wall);
    if (video)
        OnVideoFrame(size, frameType, codecId, 0, time);
    else
        OnAudioFrame(size, codecId, time);
}

void ZelmarRtspCommandHandler::NoteFirstTimeAndRtcp(MediumTime& medium, MediaSubsession& subsession, timeval& copy)
{
    if (medium.first.tv_sec == 0 && medium.first.tv_usec == 0) {
        medium.first = copy;
        medium.firstSeconds = static_cast<double>(copy.tv_sec) + static_cast<double>(copy.tv_usec) / 1000000.0;
    }
    RTPSource* rtp = subsession.rtpSource();
    if (rtp && rtp->hasBeenSynchronizedUsingRTCP()) {
        double npt = subsession.getNormalPlayTime(copy);
        if (copy.tv_sec < medium.first.tv_sec && npt != 0.0) {
            double value = medium.firstSeconds + npt;
            double whole = static_cast<double>(static_cast<int64_t>(value));
            copy.tv_sec = static_cast<time_t>(whole);
            copy.tv_usec = static_cast<suseconds_t>((value - whole) * 1000000.0);
        }
        if (settings.timestampRtcpPending) {
            settings.timestampRtcpPending = false;
            settings.timestampArrival = false;
        }
    }
}

bool ZelmarRtspCommandHandler::MediaGateOpen() const
{
    auto* video = AsVideoHandler(m_video.handler);
    if (!video)
        return true;
    return video->IsKeyFrameSeen() != 0;
}

void ZelmarRtspCommandHandler::ReportGrowth(const char* context, uint32_t frameSize, uint32_t truncated)
{
    uint64_t full = static_cast<uint64_t>(frameSize) + truncated;
    SetStatus(RtspStatusBufferGrown, context,
              std::to_string(full) + " byte frame exceeded max of " + std::to_string(frameSize) + " By " +
                  std::to_string(truncated) + " Bytes, Buffer Increased.");
}

int64_t ZelmarRtspCommandHandler::UnitTime(MediumSlot& slot, const timeval& presentation, timeval& copy,
                                           int64_t& arrivalUs, int64_t& correctionUs, int64_t arrivalMs)
{
    copy = presentation;
    if (m_rtcpTiming.Enabled()) {
        RtcpUnitTime(*slot.subsession, presentation, arrivalUs, correctionUs);
        int64_t unitMs = arrivalUs / 1000;
        copy = UnixTimeval(unitMs + kUnixEpochMs);
        return unitMs;
    }
    NoteFirstTimeAndRtcp(slot.time, *slot.subsession, copy);
    return ToWallClock(&copy, arrivalMs) - kUnixEpochMs;
}

void ZelmarRtspCommandHandler::GrowForCutUnit(MediumSlot& slot, const char* context, uint32_t frameSize,
                                              uint32_t truncated)
{
    if (truncated == 0)
        return;
    slot.buffer.Reserve(frameSize + truncated);
    ReportGrowth(context, frameSize, truncated);
}

void ZelmarRtspCommandHandler::ReadNextUnit(MediumSlot& slot)
{
    if (!slot.subsession)
        return;
    FramedSource* source = slot.subsession->readSource();
    if (source && slot.buffer.GetData()) {
        source->getNextFrame(slot.buffer.GetData(), slot.buffer.GetCapacity(), slot.onUnit, this, &OnSourceClosed,
                             this);
    }
}

void ZelmarRtspCommandHandler::OnVideoFrameData(void* data, unsigned size, unsigned truncated, timeval time, unsigned,
                                                timeval secondTime, ext::FrameFlags flags)
{
    auto* self = static_cast<ZelmarRtspCommandHandler*>(data);
    if (self)
        self->OnVideoUnit(size, truncated, time, secondTime, flags);
}

void ZelmarRtspCommandHandler::OnVideoUnit(uint32_t frameSize, uint32_t truncated, timeval presentation,
                                           timeval secondTime, ext::FrameFlags flags)
{
    auto* video = AsVideoHandler(m_video.handler);
    if (!video || !m_video.subsession)
        return;
    timeval copy = presentation;
    // The packet's arrival, read once by the RTP source, is "now" for this unit.
    const int64_t arrivalMs = ArrivalCalendarMs(*m_video.subsession);
    if (strcmp(m_video.subsession->mediumName(), "video") == 0) {
        // Units reach the handler in milliseconds since 1970: on the wall clock, or on the
        // arrival clock when the camera's clock comes with its reports (the frame's time is
        // then corrected when it leaves).
        int64_t arrivalUs = 0, correctionUs = 0;
        int64_t unitMs = UnitTime(m_video, presentation, copy, arrivalUs, correctionUs, arrivalMs);
        uint32_t codecId = video->GetCodecId();
        if (frameSize == 0) {
            SetStatus(RtspStatusEmptyFrame, "ClientDataProc", "No bytes in frame");
        } else if (truncated != 0) {
            // The unit lost its end to the buffer: framing it would hand the host a corrupt
            // picture, and so would the picture it belongs to and every picture predicted from it.
            video->DropPicture();
            m_videoAwaitKey = true;
        } else {
            if (flags & ext::FrameFlagDiscontinuity) {
                // Packets went missing before this unit: the picture being put together may lack
                // a slice, or the lost packets began the next picture, whose other slices would
                // then join this one. Either way nothing decodes cleanly before the next key frame.
                video->DropPicture();
                m_videoAwaitKey = true;
            }
            // A handler may complete the frame it held when the first key unit arrives: that frame
            // came before any key frame and cannot be decoded, so it is not delivered.
            bool keySeenBefore = video->IsKeyFrameSeen() != 0;
            video->SetUnitEndsPicture((flags & ext::FrameFlagMarker) != 0);
            uint32_t n = video->HandleFrame(frameSize, static_cast<uint64_t>(unitMs));
            // One unit may complete two pictures: the one before it and, at its marker, its own.
            for (int pass = 0; n != 0 && pass < 2; ++pass) {
                m_videoFrameData = video->FrameData();
                bool deliverable = keySeenBefore || video->GetFrameType() == FrameTypeI;
                if (m_videoAwaitKey) {
                    if (video->GetFrameType() == FrameTypeI)
                        m_videoAwaitKey = false;
                    else
                        deliverable = false;
                }
                if (codecId != 0 && video->IsKeyFrameSeen() && deliverable) {
                    uint64_t t = video->GetTimestamp();
                    if (m_rtcpTiming.Enabled()) {
                        if (m_state == RtspStatePlay)
                            DeliverOnCameraClock(true, n, video->GetFrameType(), codecId,
                                                 static_cast<int64_t>(t) * 1000, correctionUs);
                    } else {
                        copy.tv_sec = static_cast<time_t>(t / 1000);
                        copy.tv_usec = static_cast<suseconds_t>((t % 1000) * 1000);
                        if (m_state == RtspStatePlay)
                            OnVideoFrame(n, video->GetFrameType(), codecId, 0, copy);
                    }
                    if (secondTime.tv_sec >= 1)
                        OnFrameTimes(presentation, secondTime, flags);
                }
                // The owner may have dropped the handler meanwhile.
                video = AsVideoHandler(m_video.handler);
                if (!video || !m_video.subsession)
                    return;
                keySeenBefore = video->IsKeyFrameSeen() != 0;
                n = pass == 0 ? video->TakePendingFrame() : 0;
            }
        }
        // The owner may have dropped the handler meanwhile: look again.
        video = AsVideoHandler(m_video.handler);
        if (!video || !m_video.subsession)
            return;
        if (truncated == 0 && video->IsUserDataReady() && m_userDataBuffer.GetData()) {
            uint32_t capacity = m_userDataBuffer.GetCapacity();
            OnUserData(m_userDataBuffer.GetData(), frameSize < capacity ? frameSize : capacity, copy);
        }
        if (truncated != 0) {
            // Key pictures of one stream differ in size by far more than a few per cent: growing
            // to just the cut unit would cut the next larger one and lose another group of
            // pictures. The size learnt is kept for the input's later sessions.
            // A handler that puts pictures together in place had the unit written behind the
            // picture so far: that part of the buffer is needed too.
            uint64_t full = static_cast<uint64_t>(frameSize) + truncated + video->UnitTargetOffset();
            uint64_t wanted = full + full / 2;
            uint32_t size = wanted > m_video.buffer.GetMaximumSize() ? m_video.buffer.GetMaximumSize()
                                                                     : static_cast<uint32_t>(wanted);
            if (size > m_learntVideoBufferSize)
                m_learntVideoBufferSize = size;
            m_video.buffer.Reserve(size);
            ReportGrowth("ClientDataProc", frameSize, truncated);
        }
    }
    FramedSource* source = m_video.subsession->readSource();
    uint32_t room = 0;
    uint8_t* target = video->UnitTarget(&room);
    if (source && target && room)
        source->getNextFrame(target, room, m_video.onUnit, this, &OnSourceClosed, this);
    RTPSource* rtp = m_video.subsession->rtpSource();
    CheckKeepAlive(true, rtp ? static_cast<int64_t>(rtp->curPacketArrivalTime().tv_sec) : 0);
}

void ZelmarRtspCommandHandler::OnAudioFrameData(void* data, unsigned size, unsigned truncated, timeval time, unsigned,
                                                timeval, ext::FrameFlags)
{
    auto* self = static_cast<ZelmarRtspCommandHandler*>(data);
    if (self)
        self->OnAudioUnit(size, truncated, time);
}

void ZelmarRtspCommandHandler::OnAudioUnit(uint32_t frameSize, uint32_t truncated, timeval presentation)
{
    bool gate = MediaGateOpen();
    if (!m_audio.subsession || !m_audio.handler)
        return;
    if (gate && strcmp(m_audio.subsession->mediumName(), "audio") == 0) {
        timeval copy;
        int64_t arrivalUs = 0, correctionUs = 0;
        UnitTime(m_audio, presentation, copy, arrivalUs, correctionUs);
        uint32_t codecId = m_audio.handler->GetCodecId();
        uint32_t n = m_audio.handler->HandleFrame(frameSize, 0);
        if (n != 0 && codecId != 0 && m_state == RtspStatePlay) {
            if (m_rtcpTiming.Enabled())
                DeliverOnCameraClock(false, n, 0, codecId, arrivalUs, correctionUs);
            else
                OnAudioFrame(n, codecId, copy);
        }
        GrowForCutUnit(m_audio, "ClientAudioDataProc", frameSize, truncated);
    }
    if (!m_audio.subsession)
        return;
    ReadNextUnit(m_audio);
    CheckKeepAlive(false);
}

void ZelmarRtspCommandHandler::OnMetadataFrameData(void* data, unsigned size, unsigned truncated, timeval time,
                                                   unsigned, timeval, ext::FrameFlags)
{
    auto* self = static_cast<ZelmarRtspCommandHandler*>(data);
    if (self)
        self->OnMetadataUnit(size, truncated, time);
}

void ZelmarRtspCommandHandler::OnMetadataUnit(uint32_t frameSize, uint32_t truncated, timeval presentation)
{
    bool gate = MediaGateOpen();
    if (!m_metadata.subsession)
        return;
    timeval copy = presentation;
    NoteFirstTimeAndRtcp(m_metadata.time, *m_metadata.subsession, copy);
    ToWallClock(&copy);
    if (!m_metadata.handler)
        return;
    const char* medium = m_metadata.subsession->mediumName();
    if (gate && (strcmp(medium, "metadata") == 0 || strcmp(medium, "application") == 0) &&
        m_metadata.buffer.GetData()) {
        uint32_t capacity = m_metadata.buffer.GetCapacity();
        OnMetadata(m_metadata.buffer.GetData(), frameSize < capacity ? frameSize : capacity, copy);
    }
    GrowForCutUnit(m_metadata, "ClientMetaDataProc", frameSize, truncated);
    ReadNextUnit(m_metadata);
}

void ZelmarRtspCommandHandler::OnSourceClosed(void*) { }

unsigned ZelmarRtspCommandHandler::OnExtensionData(void* data, unsigned char const* bytes, unsigned size,
                                                   uint16_t profile)
{
    auto* self = static_cast<ZelmarRtspCommandHandler*>(data);
    if (!self)
        return size;
    return self->OnRtpExtension(bytes, size, profile);
}

void ZelmarRtspCommandHandler::OnBackchannelPlayed(void* data)
{
    auto* self = static_cast<ZelmarRtspCommandHandler*>(data);
    if (self)
        self->OnError(0, "Audio out ended");
}
