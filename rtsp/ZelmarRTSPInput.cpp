/*
 * Runs one RTSP stream of a device: it connects, passes frames on to the host, watches for silence
 * and reconnects. The owner's loop calls CheckTimeouts before its select and Perform after it, and
 * asks ServiceDelayNs how long it may wait. Callbacks from the session mostly just set flags and
 * times; Perform and CheckTimeouts act on them later, so that a session is not stopped from inside
 * its own callback. Connect and Disconnect share the attempt and outage times from which
 * ReconnectDelayNs decides when to try again.
 */
#include "rtsp/ZelmarRTSPInput.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include <tinyxml.h>

#include "MediaSession.hh"
#include "TransportMediaSession.h"
#include "rtsp/BackchannelAudioSource.h"
#include "core/LoopSources.h"
#include "core/StatusDocuments.h"
#include "core/Utilities.h"
#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"
#include "network/RetryPolicy.h"

namespace {

int64_t WholeSecondsBetween(int64_t a, int64_t b)
{
    // Taken without sign, so a clock set back by a long way also counts as elapsed time instead of
    // stopping the time-outs.
    return a > b ? a - b : b - a;
}

constexpr int64_t kNsPerSecond = 1000000000LL;

TiXmlElement* MakeSchedule(int record)
{
    auto* schedule = new TiXmlElement("Schedule");
    TiXmlElement entry("Entry");
    entry.SetAttribute("FirstHour", 0);
    entry.SetAttribute("LastHour", 167);
    entry.SetAttribute("Record", record);
    // InsertEndChild stores a copy, so the local entry may go out of scope; the returned element
    // belongs to the caller.
    schedule->InsertEndChild(entry);
    return schedule;
}

TiXmlElement* MakeDigitalPtz()
{
    auto* ptz = new TiXmlElement("DigPTZ");
    TiXmlElement presets("Presets");
    presets.SetAttribute("MaxPresets", "16");
    ptz->InsertEndChild(presets);
    return ptz;
}

// The first whitespace-delimited word of an option, false when the option is absent.
bool OptionWord(const transport::ContentStreamFragmentUri& uri, const char* key, std::string& word)
{
    std::string value;
    if (!uri.GetParameter(key, value))
        return false;
    word = transport::FragmentOptionWord(value);
    return true;
}

// A word as a 16-bit setting: 0..65535, else the fallback.
uint16_t SixteenBitOr(const std::string& word, uint16_t fallback)
{
    long long value = 0;
    // Parsed in a wider type so that a number out of range is seen as such: "70000" gives the
    // fallback, not a wrapped value.
    if (!TryConvert(value, word) || value < 0 || value > 65535)
        return fallback;
    return static_cast<uint16_t>(value);
}

int32_t LeadingInteger(const std::string& word)
{
    // Reads as far as the digits go: "12abc" gives 12, and a word without a leading number gives
    // 0, which is a real index and not the "unset" -1.
    return static_cast<int32_t>(strtol(word.c_str(), nullptr, 10));
}

} // namespace

bool EqualsNoCase(const char* a, std::size_t aLength, const char* b, std::size_t bLength)
{
    if (aLength != bLength)
        return false;
    for (std::size_t i = 0; i < aLength; ++i) {
        if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

ZelmarRTSPInput::ZelmarRTSPInput(ipcam::IErrorStatus* listener, uint32_t deviceNumber, uint32_t inputIndex,
                                 uint32_t context, bool sizeTolerant)
    : ZelmarRtspCommandHandler(deviceNumber, inputIndex, context, listener),
      m_sizeTolerant(sizeTolerant ? 1 : 0)
{
    audioSchedule = MakeSchedule(0);
    schedule = MakeSchedule(2);
    digitalPtz = MakeDigitalPtz();
}

ZelmarRTSPInput::~ZelmarRTSPInput()
{
    // Ends the session while the members of this class still exist; they are gone by the time the
    // base destructor runs.
    Disconnect(false);
    ReplaceElement(audioSchedule, nullptr);
    ReplaceElement(schedule, nullptr);
    ReplaceElement(digitalPtz, nullptr);
    ReplaceElement(osd, nullptr);
}

void ZelmarRTSPInput::ReplaceElement(TiXmlElement*& owned, const TiXmlElement* source)
{
    // The old element is deleted before the source is cloned, so source must not be the owned
    // element or a part of it. A null source just empties the slot.
    delete owned;
    owned = source ? static_cast<TiXmlElement*>(source->Clone()) : nullptr;
}

bool ZelmarRTSPInput::GetBoolOption(const transport::ContentStreamFragmentUri& uri, const std::string& name,
                                    bool& value)
{
    std::string text;
    bool present = uri.GetParameter(name, text);
    // Absent and false both give false here; the return value tells them apart.
    value = present && transport::FragmentOptionIsTrue(text);
    return present;
}

void ZelmarRTSPInput::ApplyOptions()
{
    // Keys are matched in their exact letter case. An absent option leaves its setting as it was,
    // so whatever must not outlast a reconnect is reset in Connect before this call, or here, as
    // timestampTrusted is.
    transport::ContentStreamFragmentUri& uri = StreamUri();
    std::string word;
    if (OptionWord(uri, "bc_audio", word) && word == "supported")
        settings.backchannelSupported = true;
    if (OptionWord(uri, "bc_samplesize", word))
        settings.backchannelSampleSize = SixteenBitOr(word, 1000);
    if (OptionWord(uri, "bc_samplerate", word))
        settings.backchannelSampleRate = SixteenBitOr(word, 8000);
    if (OptionWord(uri, "bc_mode", word) && word == "ts")
        settings.backchannelMode = 2;
    if (OptionWord(uri, "stream", word))
        settings.streamIndexOverride = LeadingInteger(word);
    if (OptionWord(uri, "track", word))
        settings.trackIndexOverride = LeadingInteger(word);
    if (OptionWord(uri, "trackID", word))
        settings.trackIdOverride = word;
    settings.timestampTrusted = false;
    if (OptionWord(uri, "timestamp", word)) {
        if (word == "server") {
            settings.timestampArrival = true;
        } else if (word == "rtcp") {
            settings.timestampArrival = true;
            settings.timestampRtcpPending = true;
        } else if (word == "trusted") {
            settings.timestampTrusted = true;
        }
    }
    bool flag = false;
    if (GetBoolOption(uri, "embed_port", flag))
        uri.embedPort = flag ? 1 : 0;
    if (GetBoolOption(uri, "http", flag))
        settings.http10 = flag;
    if (OptionWord(uri, "tunnel_alive", word))
        SetKeepAliveMethod(KeepAliveMethodFromText(word));
}

void ZelmarRTSPInput::Connect()
{
    ipPlugin::Log(LogDetail, "%s connecting to RTSP stream.", GetLogName().c_str());
    settings.streamIndexOverride = -1;
    settings.trackIndexOverride = -1;
    const int64_t now = NowSeconds();
    // Three cases. With no outage running, one starts now. With an outage running and
    // m_lastAttempt at 0, which Disconnect leaves behind after a live or forced end, this is a
    // quick reconnect and is counted. Otherwise it is an ordinary retry, paced by the policy.
    if (m_outageStart == 0) {
        m_outageStart = now; // not recording from here until the first frame
    } else if (m_lastAttempt == 0) {
        ++m_quickReconnects;
    }
    m_lastConnect = now;
    m_lastAttempt = now;
    m_lastActivity = m_lastAttempt;
    // Cleared before ApplyOptions, so that an option since removed from the URI does not linger
    // from the previous connection.
    settings.trackIdOverride.clear();
    settings.timestampArrival = false;
    settings.timestampRtcpPending = false;
    settings.backchannelSupported = false;
    // Nothing of a bad URI or option may escape into the processing loop.
    try {
        ApplyOptions();
        m_connectionTimeout = 0;
        StartSession();
    } catch (const std::exception& e) {
        OnError(-EINVAL, std::string("cannot connect: ") + e.what());
    } catch (...) {
        OnError(-EINVAL, "cannot connect");
    }
}

int ZelmarRTSPInput::CheckTimeouts(fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, int reconnectSeconds)
{
    int64_t now = NowSeconds();
    // Set by OnError on a 404. The session is ended here, outside the callback, and -1 tells the
    // caller that no descriptors were added in this pass.
    if (m_streamMissing) {
        m_streamMissing = 0;
        Disconnect(true);
        return -1;
    }
    if (!HasClient()) {
        if (m_enabled && m_connectAllowed && ReconnectDue(now, reconnectSeconds))
            Connect();
    } else if (!m_connected) {
        // No frame has arrived yet and nothing else has happened for too long. The unforced
        // Disconnect leaves the time of this try in place, so the retry policy spaces the next
        // one.
        if (WholeSecondsBetween(now, m_lastActivity) > kIdleSeconds) {
            ipPlugin::Log(LogDetail, "%s: media session timeout.", GetLogName().c_str());
            Disconnect(false);
        }
    } else if (!m_enabled) {
        // Disabling takes effect here only once frames have flowed; a connection still being made
        // runs on until it connects or times out.
        Disconnect(true);
    } else if (WholeSecondsBetween(now, m_lastActivity) > kIdleSeconds) {
        ipPlugin::Log(LogWarning, "%s: stream timeout.", GetLogName().c_str());
        m_connectionTimeout = 1;
        // Forced, so m_lastAttempt becomes 0 and the first reconnects may follow at once.
        Disconnect(true);
    }
    // Comes last, so that the sockets of a session started just above are already in this pass's
    // select.
    return ZelmarRtspCommandHandler::FdSet(readSet, writeSet, exceptSet);
}

int64_t ZelmarRTSPInput::ServiceDelayNs(int reconnectSeconds) const
{
    // Mirrors the decisions of CheckTimeouts and PerformPass: whatever they would act on now must
    // give 0 here, or the loop would sleep over it. A new flag or deadline there needs its
    // counterpart in this method.
    if (m_streamMissing || m_transportLost || m_connectFailed || !m_connectAllowed || HasPendingStatus())
        return 0;
    const ERtspSessionState state = GetState();
    if (state == RtspStateTransportConnected || state == RtspStateTornDown)
        return 0;
    const int64_t now = NowSeconds();
    if (!HasClient()) {
        if (!m_enabled)
            return INT64_MAX;
        const int64_t delay = ReconnectDelayNs(now, reconnectSeconds);
        // The policy counts whole seconds: near its step the session is looked at on the tick.
        return delay <= kNsPerSecond ? std::min<int64_t>(std::max<int64_t>(delay, 0), ipcam::kServiceTickNs) : delay;
    }
    // A connection being made takes its steps and shows its first frames' formats in the next
    // services; so does one whose talk-back audio waits.
    if (!m_connected || WholeSecondsBetween(now, m_lastConnect) <= kIdleSeconds)
        return ipcam::kServiceTickNs;
    if (!m_enabled)
        return 0;
    if (GetBackchannelSource() != nullptr && GetBackchannelSource()->QueuedCount() > 0)
        return ipcam::kServiceTickNs;
    // The watchdog: a stream silent for more than kIdleSeconds whole seconds is dropped.
    return ipcam::SecondsDeadlineDelayNs(now + kIdleSeconds + 1 - WholeSecondsBetween(now, m_lastActivity), now);
}

bool ZelmarRTSPInput::ReconnectDue(int64_t now, int reconnectSeconds) const
{
    return ReconnectDelayNs(now, reconnectSeconds) <= 0;
}

int64_t ZelmarRTSPInput::ReconnectDelayNs(int64_t now, int reconnectSeconds) const
{
    // m_lastAttempt is 0 before the first connect and after a live or forced end. The next try is
    // then due at once, until kQuickReconnects of them have been used without a frame arriving;
    // from then on the policy sets the pace.
    if (m_lastAttempt == 0 && (m_outageStart == 0 || m_quickReconnects < kQuickReconnects))
        return 0;
    // With the quick tries used up, m_lastAttempt may still be 0; the time of the last Connect
    // takes its place, so that the delay is not counted from zero.
    const int64_t last = m_lastAttempt != 0 ? m_lastAttempt : m_lastConnect;
    const int64_t start = m_outageStart != 0 ? m_outageStart : last;
    // Times the wrong way round (a clock set back) count as an outage just begun.
    const int64_t interval = reconnectSeconds < 0 ? 0 : reconnectSeconds;
    return ipcam::ComputeRetryDelay(ipcam::DefaultRetryTable(), interval, now * kNsPerSecond,
                                    std::min(start, now) * kNsPerSecond, std::min(last, now) * kNsPerSecond);
}

void ZelmarRTSPInput::Disconnect(bool force)
{
    Stop();
    // Cleared after Stop, so that a flag raised by the old session, even while it was stopping,
    // cannot end the next one.
    m_transportLost = 0;
    m_transportUp = 0;
    m_connectFailed = 0;
    // Decides how the next try is paced. A try that never connected keeps this time, and the
    // policy counts from it. When the stream was live or force is set, it goes back to 0 below,
    // which lets ReconnectDelayNs answer 0.
    m_lastAttempt = NowSeconds();
    if (m_outageStart == 0)
        m_outageStart = m_lastAttempt;
    m_connectAllowed = 1;
    if (force || m_connected) {
        SetConnected(false);
        m_lastAttempt = 0;
    }
}

void ZelmarRTSPInput::SetConnected(bool connected)
{
    uint8_t value = connected ? 1 : 0;
    // Repeated calls do nothing, so the frame callbacks and Disconnect need not track whether the
    // state has been reported.
    if (value == m_connected)
        return;
    m_connected = value;
    if (connected) {
        // A frame ends the outage and gives back the full number of quick reconnects for the next
        // one.
        m_outageStart = 0;
        m_quickReconnects = 0;
    }
    // A stream with audio alone is reported as an audio channel; any other goes through the
    // connected state of the video input.
    if (GetAudioSubsession() && !GetVideoSubsession()) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        NotifyAudioChannel(static_cast<int32_t>(GetDeviceNumber()), static_cast<int32_t>(GetInputIndex()), value,
                           static_cast<int64_t>(tv.tv_sec), static_cast<uint16_t>(tv.tv_usec / 1000));
    } else {
        // Going down counts as a lost connection only while the input is enabled; after a
        // deliberate disable the status is OK.
        StatusCode status = connected ? StatusOk() : (m_enabled ? StatusConnectionLost() : StatusOk());
        // ApplyStatus may already have reported this state along with its error code; a second
        // notice would replace that code with a general one.
        if (m_lastReportedConnected != value) {
            m_lastReportedConnected = value;
            StatusTarget target;
            target.kind = 2;
            target.device = static_cast<int32_t>(GetDeviceNumber());
            target.channel = static_cast<int32_t>(GetInputIndex());
            target.context = static_cast<int32_t>(GetStreamType());
            NotifyConnectedState(target, status, value);
        }
    }
    ipPlugin::Log(LogDetail, "%s Context %d is %sconnected.", GetLogName().c_str(), static_cast<int>(GetStreamType()),
                  connected ? "" : "NOT ");
}

int32_t ZelmarRTSPInput::Perform(const fd_set* readSet, const fd_set* writeSet, const fd_set* exceptSet)
{
    return PerformPass(readSet, writeSet, exceptSet) ? 1 : 0;
}

bool ZelmarRTSPInput::PerformPass(const fd_set* readSet, const fd_set* writeSet, const fd_set* exceptSet)
{
    // The base runs first, since its callbacks fill the status record and raise the flags that the
    // steps below act on.
    ZelmarRtspCommandHandler::Perform(readSet, writeSet, exceptSet);
    // May itself call Disconnect, which clears both flags tested below, so one failure does not
    // end two sessions.
    ApplyStatus();
    if (m_transportLost) {
        // The server closed the connection or it broke: nothing more can come on this session, so
        // it is not left to the watchdog's idle time.
        m_transportLost = 0;
        if (HasClient()) {
            ipPlugin::Log(LogWarning, "%s: connection lost, reconnecting.", GetLogName().c_str());
            // If frames had been flowing, this allows a quick reconnect even though it is not
            // forced, because Disconnect also looks at m_connected.
            Disconnect(false);
        }
    }
    if (m_connectFailed) {
        m_connectFailed = 0;
        if (HasClient() && !m_connected)
            Disconnect(false);
    }
    std::vector<std::string>& lines = InfoLines();
    for (const std::string& line : lines)
        ipPlugin::Log(LogDetail, "%s: %s", GetLogName().c_str(), line.c_str());
    // The list belongs to the base and is emptied here, or the next pass would log the same lines
    // again.
    lines.clear();
    return CheckFormats();
}

void ZelmarRTSPInput::ApplyStatus()
{
    RtspStatusRecord record = StatusRecord();
    // Copied and cleared before anything is done with it, so each status is handled once and
    // Disconnect cannot disturb the record in use.
    StatusRecord().Clear();
    m_passStatus = record;
    if (IsInformational(record.code)) {
        ipPlugin::Log(LogDetail, "%s: [%d] %s.", GetLogName().c_str(), record.code, record.text.c_str());
        // A growing buffer means that data is arriving, so it counts as activity although no frame
        // is complete yet.
        if (record.code == RtspStatusBufferGrown)
            m_lastActivity = NowSeconds();
        return;
    }
    if (!IsError(record.code))
        return;
    ipPlugin::Log(LogWarning, "%s: [%d] %s.", GetLogName().c_str(), record.code, record.text.c_str());
    // Reports the state together with the error's own code, but only if the host does not know
    // this state yet; repeated failures of the same kind stay in the log.
    if (m_lastReportedConnected != m_connected) {
        m_lastReportedConnected = m_connected;
        StatusTarget target;
        target.kind = 2;
        target.device = static_cast<int32_t>(GetDeviceNumber());
        target.channel = static_cast<int32_t>(GetInputIndex());
        target.context = static_cast<int32_t>(GetStreamType());
        NotifyConnectedState(target, record.code, m_connected);
    }
    // 461 is RTSP's "Unsupported Transport". UDP changes to StreamSchemeRtsp, and both
    // StreamSchemeRtsp and StreamSchemeRtspTcp change to UDP, so repeated refusals alternate
    // between the two.
    if (record.code == 461) {
        transport::ContentStreamFragmentUri& uri = StreamUri();
        if (uri.streamScheme == StreamSchemeRtsp || uri.streamScheme == StreamSchemeRtspTcp ||
            uri.streamScheme == StreamSchemeRtspUdp) {
            // Only between the two plain transports: a tunnel or TLS never silently becomes plain RTSP.
            uri.streamScheme = uri.streamScheme == StreamSchemeRtspUdp ? StreamSchemeRtsp : StreamSchemeRtspUdp;
            // The scheme is now a fallback of this class, no longer the one the URI named.
            uri.transportExplicit = 0;
            // When the base allows a retry at once, the disconnect is forced, so the other
            // transport can be tried without waiting for the policy.
            Disconnect(IsRetryAtOnce());
        } else {
            ipPlugin::Log(LogWarning, "%s: transport refused; the stream keeps its scheme.", GetLogName().c_str());
            Disconnect(false);
        }
        return;
    }
    if (record.code == -107)
        return; // not connected: left to the watchdog
    Disconnect(false);
}

bool ZelmarRTSPInput::CheckFormats()
{
    bool result = false;
    MediaSessionPacketHandler* handler = GetVideoHandler();
    if (handler && handler->GetFormatChanged()) {
        // Taken down before acting, so one change is handled once.
        handler->ClearFormatChanged();
        auto* video = AsVideoHandler(handler);
        VideoCodecId id = VideoCodecIdFromName(handler->GetCodecName());
        bool codecChanged = false;
        // An unknown codec name is ignored, and the codec in use stays.
        if (id != VideoCodecInvalid && id != m_codec) {
            m_codec = id;
            codecChanged = true;
        }
        // A size-tolerant input, or a handler that is not a video handler, restarts for a new
        // codec only; size and frame rate are not compared.
        if (codecChanged && (m_sizeTolerant || !video)) {
            Disconnect(true);
            result = true;
        } else if (video && !m_sizeTolerant) {
            // Values of 0 or less mean that the handler does not know them yet, so they never
            // count as a difference.
            bool differs =
                (video->GetWidth() > 0 && video->GetWidth() != static_cast<int32_t>(GetExpectedWidth())) ||
                (video->GetHeight() > 0 && video->GetHeight() != static_cast<int32_t>(GetExpectedHeight())) ||
                (video->GetFrameRate() > 0 && video->GetFrameRate() != expectedFrameRate);
            if (differs) {
                // The new values are taken over before the restart, so the next session expects
                // them and does not restart again. With 1280x720 expected and 1920x1080 received,
                // the stream ends once and comes back expecting 1920x1080.
                m_expectedWidth = video->GetWidth() > 0 ? video->GetWidth() : m_expectedWidth;
                m_expectedHeight = video->GetHeight() > 0 ? video->GetHeight() : m_expectedHeight;
                expectedFrameRate = video->GetFrameRate() > 0 ? video->GetFrameRate() : expectedFrameRate;
            }
            if (differs || codecChanged) {
                Disconnect(true);
                result = true;
            }
        }
    }
    // Fetched only now, because the Disconnect above may have ended the session. An audio change
    // is reported to the caller but does not end the stream.
    if (MediaSessionPacketHandler* audio = GetAudioHandler()) {
        if (audio->GetFormatChanged()) {
            result = true;
            audio->ClearFormatChanged();
        }
    }
    return result;
}

void ZelmarRTSPInput::OnError(int32_t code, const std::string& text)
{
    // Only a flag, as this may run inside the session's own callback: ServiceDelayNs then gives 0,
    // and CheckTimeouts ends the session. It is tested before the base call, which may change what
    // IsNotFound answers.
    if (code == 404 && !IsNotFound())
        m_streamMissing = 1; // the base asks for the owner's service
    ZelmarRtspCommandHandler::OnError(code, text);
}

void ZelmarRTSPInput::OnConnectionStatus(transport::EConnectionStatus status, transport::EConnectionErrorCode error)
{
    ZelmarRtspCommandHandler::OnConnectionStatus(status, error);
    // A transport that goes down before it ever connected is still connecting (a tunnel's first
    // authentication challenge reports so and connects again with the learnt scheme): only a
    // connection that was up is lost.
    if (status == transport::ConnectionStatusConnected)
        m_transportUp = 1;
    // Reported from inside the transport's own read: the session is stopped after the pass.
    if (status == transport::ConnectionStatusDown && m_transportUp && HasClient()) {
        // Clearing this lets the last test below succeed as well when the loss came with an error.
        // That does no harm: PerformPass handles the loss first, and its Disconnect clears
        // m_connectFailed.
        m_transportUp = 0;
        m_transportLost = 1;
    }
    // A connection that could not be made (refused, no descriptor left, closed or broken by the peer
    // before it was up) is a failed try, left to the retry policy; waiting for the idle time-out would
    // hold every try for that long.
    if (status == transport::ConnectionStatusDown && !m_transportUp && HasClient() &&
        error != transport::ConnectionErrorNone)
        m_connectFailed = 1;
}

void ZelmarRTSPInput::OnRtspProgress()
{
    // Restarts the idle time that CheckTimeouts measures, so progress in the RTSP exchange counts
    // as much as a frame.
    m_lastActivity = NowSeconds();
}

void ZelmarRTSPInput::OnFrameTimes(timeval, timeval, ext::FrameFlags) { }

void ZelmarRTSPInput::OnVideoFrame(uint32_t size, uint8_t frameType, uint32_t codecId, uint8_t flags, timeval time)
{
    auto* video = AsVideoHandler(GetVideoHandler());
    if (video && !m_sizeTolerant) {
        int32_t width = video->GetWidth();
        int32_t height = video->GetHeight();
        // A frame of an unexpected size is dropped, but its size becomes the expected one, so the
        // next frame of that size passes. With 640x480 expected, the first 1280x720 frame is lost
        // and the second is sent.
        if ((width > 0 && width != m_expectedWidth) || (height > 0 && height != m_expectedHeight)) {
            m_resolutionLine.Log(LogDetail, std::string(), "%s expect resolution of %dx%d but received %dx%d",
                                 GetLogName().c_str(), m_expectedWidth, m_expectedHeight, width, height);
            if (width > 0)
                m_expectedWidth = width;
            if (height > 0)
                m_expectedHeight = height;
            return;
        }
    }
    // The stream counts as connected from its first accepted frame, not from the end of the RTSP
    // handshake.
    if (!m_connected)
        SetConnected(true);
    if (ExpireRecordMarks())
        flags |= kFlagRecordMark;
    if (m_motion)
        flags |= kFlagMotion;
    MediaAddress address =
        MakeMediaAddress(GetPluginInstance()->GetId(), GetDeviceNumber(), GetInputIndex(), GetStreamType());
    // Without a media address the frame is not sent, but it still counts as activity below, so the
    // session stays up.
    if (DeviceHasMediaAddress(GetDeviceNumber()))
        ipPlugin::SendVideoPacket(VideoFrameData(), size, address, static_cast<int64_t>(time.tv_sec),
                                  static_cast<uint16_t>(time.tv_usec / 1000), CodecIdToHostBits(codecId), frameType,
                                  flags, 0, nullptr);
    m_lastActivity = NowSeconds();
}

void ZelmarRTSPInput::OnAudioFrame(uint32_t size, uint32_t codecId, timeval time)
{
    if (!m_connected)
        SetConnected(true);
    // Audio goes out under a channel number of its own, the input index moved up by
    // kAudioChannelBase and kept to 8 bits.
    MediaAddress address =
        MakeMediaAddress(GetPluginInstance()->GetId(), GetDeviceNumber(), (GetInputIndex() + kAudioChannelBase) & 0xFF);
    if (DeviceHasMediaAddress(GetDeviceNumber()))
        ipPlugin::SendAudioPacket(AudioBuffer().GetData(), size, address, static_cast<int64_t>(time.tv_sec),
                                  static_cast<uint16_t>(time.tv_usec / 1000), CodecIdToHostBits(codecId));
    // Audio keeps the session alive only when there is no video; otherwise a stalled picture would
    // go unnoticed for as long as sound arrives.
    if (!GetVideoSubsession())
        m_lastActivity = NowSeconds();
}

void ZelmarRTSPInput::HandleRecordCommand(const TiXmlElement* input)
{
    if (!input)
        return;
    int value = 0;
    // Stream type 0 takes the command only if it carries an integer Context; the value itself is
    // not compared. Other stream types do not need the attribute.
    if (GetStreamType() == 0 && input->QueryIntAttribute("Context", &value) != TIXML_SUCCESS)
        return;
    int time = 0, milliseconds = 0, action = 0, record = 0;
    // All four attributes must be integers, or the command changes nothing.
    if (input->QueryIntAttribute("Time", &time) != TIXML_SUCCESS ||
        input->QueryIntAttribute("Milliseconds", &milliseconds) != TIXML_SUCCESS ||
        input->QueryIntAttribute("Action", &action) != TIXML_SUCCESS ||
        input->QueryIntAttribute("Record", &record) != TIXML_SUCCESS) {
        return;
    }
    // A start stores an invalid date, which ExpireRecordMarks never treats as past, so the mark
    // stays open. A stop replaces it with an end time, and the mark lasts until then. Marks are
    // kept per action, so a later command for the same action overrides the earlier one.
    if (record != 0) {
        m_recordMarks[action] = pt::invdatetime;
    } else {
        m_recordMarks[action] = pt::utodatetime(static_cast<time_t>(time)) + pt::encodetime(0, 0, 0, milliseconds);
    }
}

bool ZelmarRTSPInput::ExpireRecordMarks()
{
    if (m_recordMarks.empty())
        return false;
    // Current time in UTC, to match the end times, which come from Unix seconds plus milliseconds.
    pt::datetime now = pt::now(true);
    for (auto it = m_recordMarks.begin(); it != m_recordMarks.end();) {
        if (pt::isvalid(it->second) && it->second <= now)
            it = m_recordMarks.erase(it);
        else
            ++it;
    }
    // True while at least one mark is open or still to end, so overlapping actions keep the record
    // flag on video frames until the last of them is over.
    return !m_recordMarks.empty();
}
