#pragma once
// One RTSP session of one video input, from connection to teardown, driven pass by pass from the
// processing loop: FdSet before its select, Perform after it. Nothing here blocks or makes threads.
// The class is split by phase: ZelmarRtspCommandHandlerSetup.cpp chooses the subsessions, makes
// their handlers and starts reception; ZelmarRtspCommandHandlerReception.cpp turns units into frames.

#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FramedSource.hh"
#include "ITransport.h"
#include "Options.h"
#include "media/MediaBuffer.h"
#include "media/MediaSessionPacketHandler.h"
#include "rtsp/IErrorStatus.h"
#include "rtsp/RtcpTiming.h"
#include "rtsp/StreamUri.h"

class Authenticator;
class BasicUsageEnvironment;
class FdSetTaskScheduler;
class MediaSubsession;
class SharedRtspScheduler;
class MediaSubsessionIterator;
class UsageEnvironment;

namespace transport {
class BackchannelAudioSource;
class TransportMediaSession;
class TransportMediaSubsession;
class TransportRTSPClient;
} // namespace transport

enum ERtspSessionState : uint32_t {
    RtspStateIdle = 0,
    RtspStateTransportDown = 1,
    RtspStateTransportConnected = 3, // the next FdSet continues the connection
    RtspStateOptions = 4,
    RtspStateDescribe = 5,
    RtspStateSetup = 6,
    RtspStatePlay = 7,     // the only state in which frames reach the owner
    RtspStateTornDown = 9, // the next FdSet stops the stream
};

enum EKeepAliveMethod : uint32_t {
    KeepAliveUnknown = 0, // behaves as Auto
    KeepAliveAuto = 1,
    KeepAliveGetParameter = 2,
    KeepAliveSetParameter = 3,
    KeepAliveOptions = 4,
    KeepAliveNone = 5,
};

// The "tunnel_alive" word (letter case ignored) as a method; 0 when not recognised.
EKeepAliveMethod KeepAliveMethodFromText(const std::string& word);

enum RtspStatusCode : int32_t {
    RtspStatusNone = 0,
    RtspStatusVideoSetUp = 2002,
    RtspStatusBufferGrown = 2003,
    RtspStatusEmptyFrame = 2004,
    RtspStatusSetupFailed = -1,
};

// What went wrong (or was learned) last; the owner reads and clears it after every Perform.
struct RtspStatusRecord {
    int32_t code = 0;
    std::string text;

    void Clear()
    {
        code = 0;
        text.clear();
    }
};

class ZelmarRtspCommandHandler;

// Finds the session of a client in the response handlers. Shared by every session; used only on
// the host's Read thread.
typedef std::map<transport::TransportRTSPClient*, ZelmarRtspCommandHandler*> ClientHandlerMap;
ClientHandlerMap& GetClientHandlerMap();

// Per-session settings, filled by the owner before StartSession (some are read from the URI's
// fragment options at every start).
struct RtspSessionSettings {
    bool audioWanted = true;
    bool backchannelWanted = false;
    std::string userAgent;
    std::string applicationName;
    int32_t streamIndexOverride = -1;
    int32_t trackIndexOverride = -1;
    std::string trackIdOverride;
    bool getParameterOverride = false;
    bool receiverReportOverride = false;
    bool http10 = false;
    bool rtpExtension = false;
    bool timestampArrival = false;
    bool timestampTrusted = false;
    bool timestampRtcpPending = false;
    bool backchannelSupported = false;
    uint16_t backchannelSampleSize = 0;
    uint16_t backchannelSampleRate = 0;
    uint32_t backchannelMode = 0;
    uint64_t playRangeStart = 0; // nanoseconds since 1970, 0 = none
    uint64_t playRangeEnd = 0;
    float playScale = 1.0f;
    float playSpeed = 1.0f;
    uint32_t rateControl = 1;
};

class ZelmarRtspCommandHandler {
public:
    typedef std::function<int64_t()> SecondsClock;
    // Makes the transport of a tunnelled stream (schemes rtsph and rtsphs); installed by the tunnel.
    typedef std::function<std::shared_ptr<transport::ITransport>(
        UsageEnvironment& env, const transport::ContentStreamFragmentUri& uri, const Authenticator& authenticator,
        std::shared_ptr<transport::Options> options, transport::ErrorFunction errorFunction,
        transport::StatusFunction statusFunction)>
        TunnelTransportFactory;
    static void SetTunnelTransportFactory(TunnelTransportFactory factory);

    ZelmarRtspCommandHandler(uint32_t deviceNumber, uint32_t inputIndex, uint32_t streamType,
                             ipcam::IErrorStatus* listener);
    virtual ~ZelmarRtspCommandHandler();

    ZelmarRtspCommandHandler(const ZelmarRtspCommandHandler&) = delete;
    ZelmarRtspCommandHandler& operator=(const ZelmarRtspCommandHandler&) = delete;

    // --- what owners override ---
    virtual bool AcceptSubsession(MediaSubsession& subsession);
    virtual void OnUserData(const uint8_t* data, uint32_t size, timeval time);
    virtual void OnMetadata(const uint8_t* data, uint32_t size, timeval time);
    virtual uint32_t OnRtpExtension(const uint8_t* data, uint32_t size, uint16_t profile);
    virtual uint32_t GetExpectedWidth() = 0;
    virtual uint32_t GetExpectedHeight() = 0;
    virtual void OnError(int32_t code, const std::string& text);
    virtual void OnConnectionStatus(transport::EConnectionStatus status, transport::EConnectionErrorCode error);
    // Adds the session's descriptors; the highest one or -1.
    virtual int32_t FdSet(fd_set* readSet, fd_set* writeSet, fd_set* exceptSet);
    // Runs what became ready: transport, responses, frames.
    virtual int32_t Perform(const fd_set* readSet, const fd_set* writeSet, const fd_set* exceptSet);
    // A complete video frame lies at the start of the video buffer.
    virtual void OnVideoFrame(uint32_t size, uint8_t frameType, uint32_t codecId, uint8_t flags, timeval time) = 0;
    // A complete audio frame lies at the start of the audio buffer.
    virtual void OnAudioFrame(uint32_t size, uint32_t codecId, timeval time) = 0;
    virtual void OnFrameTimes(timeval presentationTime, timeval secondTime, ext::FrameFlags flags) = 0;
    virtual MediaSessionPacketHandler* CreatePacketHandler(MediaSubsession& subsession);
    // After every successful OPTIONS, DESCRIBE, SETUP and PLAY response.
    virtual void OnRtspProgress();

    // --- what owners call ---
    void StartSession();
    void Stop();
    void ResetSession();

    static bool IsInformational(int32_t code) { return code >= 2001 && code <= 2004; }
    static bool IsError(int32_t code) { return code != 0 && !IsInformational(code); }

    RtspStatusRecord& StatusRecord() { return m_status; }
    bool HasPendingStatus() const { return m_status.code != 0; }
    ERtspSessionState GetState() const { return m_state; }
    transport::TransportRTSPClient* GetClient() const { return m_client; }
    bool HasClient() const { return m_client != nullptr; }
    std::vector<std::string>& InfoLines() { return m_infoLines; }

    transport::ContentStreamFragmentUri& StreamUri() { return m_uri; }
    const transport::ContentStreamFragmentUri& StreamUri() const { return m_uri; }

    uint32_t GetDeviceNumber() const { return m_deviceNumber; }
    uint32_t GetInputIndex() const { return m_inputIndex; }
    uint32_t GetStreamType() const { return m_streamType; }

    MediaSessionPacketHandler* GetVideoHandler() const { return m_video.handler; }
    MediaSessionPacketHandler* GetAudioHandler() const { return m_audio.handler; }
    MediaSessionPacketHandler* GetMetadataHandler() const { return m_metadata.handler; }
    transport::TransportMediaSubsession* GetVideoSubsession() const { return m_video.subsession; }
    transport::TransportMediaSubsession* GetAudioSubsession() const { return m_audio.subsession; }
    transport::TransportMediaSubsession* GetMetadataSubsession() const { return m_metadata.subsession; }
    transport::TransportMediaSubsession* GetBackchannelSubsession() const { return m_backchannelSubsession; }
    transport::BackchannelAudioSource* GetBackchannelSource() const { return m_backchannelSource; }
    const std::shared_ptr<transport::ITransport>& GetTransport() const { return m_transport; }
    MediaBuffer& VideoBuffer() { return m_video.buffer; }
    // Start of the video frame handed to OnVideoFrame: it may lie further into the video buffer,
    // where the packet handler put it together.
    const uint8_t* VideoFrameData() { return m_videoFrameData ? m_videoFrameData : m_video.buffer.GetData(); }
    MediaBuffer& AudioBuffer() { return m_audio.buffer; }
    MediaBuffer& MetadataBuffer() { return m_metadata.buffer; }
    MediaBuffer& UserDataBuffer() { return m_userDataBuffer; }
    uint32_t GetLearntVideoBufferSize() const { return m_learntVideoBufferSize; }
    const std::vector<std::string>& VideoCodecs() const { return m_videoCodecs; }
    const std::vector<std::string>& AudioCodecs() const { return m_audioCodecs; }
    const std::vector<std::string>& MetadataCodecs() const { return m_metadataCodecs; }
    const std::vector<std::string>& BackchannelCodecs() const { return m_backchannelCodecs; }
    bool IsNotFound() const { return m_notFound; }
    bool IsRetryAtOnce() const { return m_retryAtOnce; }
    EKeepAliveMethod GetKeepAliveMethod() const { return m_keepAliveMethod; }
    int64_t GetLastKeepAlive() const { return m_lastKeepAlive; }

    // The clock of keep-alives and of the owner's watchdog (Unix seconds); tests replace it.
    void SetSecondsClock(SecondsClock clock) { m_secondsClock = std::move(clock); }
    int64_t NowSeconds() const;

    // Queues talk-back audio into the back channel, when one plays.
    void PushBackchannelAudio(const uint8_t* data, uint32_t size);

    // Converts a unit's presentation time by the timestamp mode: returns ptypes milliseconds and
    // rewrites the time to the same moment (seconds since 1970 and microseconds).
    int64_t ToWallClock(timeval* time);
    // The same with "now" given (calendar milliseconds), such as the arrival of the unit's packet.
    int64_t ToWallClock(timeval* time, int64_t nowCalendarMs);

    RtspSessionSettings settings;
    EKeepAliveMethod keepAliveMethodSetting() const { return m_keepAliveMethod; }
    void SetKeepAliveMethod(EKeepAliveMethod method) { m_keepAliveMethod = method; }

protected:
    void SetStatus(int32_t code, const std::string& context, const std::string& detail);

    // The seam through which a transport is made (the HTTP tunnel plugs in here). Null when the
    // scheme has no transport.
    virtual std::shared_ptr<transport::ITransport> MakeTransport(const transport::ContentStreamFragmentUri& uri,
                                                                 std::shared_ptr<transport::Options> options,
                                                                 transport::ErrorFunction errorFunction,
                                                                 transport::StatusFunction statusFunction);

    UsageEnvironment* Environment() const { return m_env; }

private:
    struct MediumTime {
        timeval first = {0, 0};
        double firstSeconds = 0.0;
    };
    // One received medium (video, audio or metadata): its subsession and packet handler, the buffer
    // its units arrive in, its first times and the callback that takes its units.
    struct MediumSlot {
        MediumSlot(const char* bufferName, uint32_t initialSize, uint32_t maximumSize,
                   FramedSource::afterGettingFuncExt* unitArrived)
            : buffer(bufferName, initialSize, maximumSize, 1.05f),
              onUnit(unitArrived)
        {
        }
        transport::TransportMediaSubsession* subsession = nullptr;
        MediaSessionPacketHandler* handler = nullptr;
        MediaBuffer buffer;
        MediumTime time;
        bool chosen = false;
        bool failed = false; // its initiation failed: audio and metadata are not tried again this session
        FramedSource::afterGettingFuncExt* onUnit;
    };

    // Connection and requests.
    void ConnectStep();
    void CreateClient();
    // The environment on the shared scheduler, made at the first connect; false (with an error
    // reported) when no descriptor was left for it.
    bool EnsureEnvironment();
    void SendDescribe();
    void SendPlay();
    void SendKeepAlive(transport::TransportRTSPClient* client);
    // 'arrivalSeconds': the unit's packet arrival, which stands for the clock unless a test clock is set.
    void CheckKeepAlive(bool videoPath, int64_t arrivalSeconds = 0);
    // Has the owning device served in the loop's next pass.
    void RequestOwnerService() const;
    void CloseSession();
    void StopStream();
    void ReleaseClient();
    void StopSinks();
    void EraseMapEntry();
    void ResetTransport();
    static TunnelTransportFactory& TunnelFactory();

    // Subsession set-up.
    void HandleRtspSetupState();
    bool ChooseVideo(MediaSubsession& subsession, std::string& prefix);
    void SetUpVideo(transport::TransportMediaSubsession& subsession, const std::string& prefix, bool& sendSetup);
    void SetUpAudio(transport::TransportMediaSubsession& subsession, bool& sendSetup);
    void SetUpMetadata(transport::TransportMediaSubsession& subsession, bool& sendSetup);
    void SetUpBackchannel(transport::TransportMediaSubsession& subsession, bool& sendSetup);
    // Takes a subsession into an audio or metadata slot with a fresh handler; false when the slot's
    // buffer cannot be had.
    bool TakeIntoSlot(MediumSlot& slot, transport::TransportMediaSubsession& subsession, const char* setupLine,
                      uint32_t bufferSize);
    void SendSetup(MediaSubsession& subsession);
    void StartReception();

    // Frame reception.
    void NoteFirstTimeAndRtcp(MediumTime& medium, MediaSubsession& subsession, timeval& copy);
    // Camera time (ptypes milliseconds) with the running offset, re-anchored to now when it
    // drifts too far or when asked.
    int64_t CameraTimeWithOffset(int64_t camera, bool reanchor, int64_t nowCalendarMs = -1);
    // Calendar milliseconds of a unit's packet arrival; -1 when its source does not tell.
    static int64_t ArrivalCalendarMs(MediaSubsession& subsession);
    static timeval UnixTimeval(int64_t calendarMs);
    // "timestamp=rtcp": a unit's arrival-clock time and its correction to the camera's clock;
    // true when its source is synchronised.
    bool RtcpUnitTime(MediaSubsession& subsession, const timeval& presentation, int64_t& arrivalUs,
                      int64_t& correctionUs);
    // Hands a frame at the start of the video or audio buffer over on the camera's clock, after
    // the frames held before the first report, or holds it too.
    void DeliverOnCameraClock(bool video, uint32_t size, uint8_t frameType, uint32_t codecId, int64_t arrivalUs,
                              int64_t correctionUs);
    void SendOnCameraClock(bool video, uint32_t size, uint8_t frameType, uint32_t codecId, int64_t cameraUs);
    void OnVideoUnit(uint32_t frameSize, uint32_t truncated, timeval presentation, timeval secondTime,
                     ext::FrameFlags flags);
    void OnAudioUnit(uint32_t frameSize, uint32_t truncated, timeval presentation);
    void OnMetadataUnit(uint32_t frameSize, uint32_t truncated, timeval presentation);
    bool MediaGateOpen() const;
    void ReportGrowth(const char* context, uint32_t frameSize, uint32_t truncated);
    // The tail every medium shares. A unit's time in milliseconds since 1970 by the timestamp mode
    // (its arrival time, with the correction onto the camera's clock, while reports time the
    // session), `copy` the same moment.
    int64_t UnitTime(MediumSlot& slot, const timeval& presentation, timeval& copy, int64_t& arrivalUs,
                     int64_t& correctionUs, int64_t arrivalMs = -1);
    // A cut unit grows the slot's buffer to the unit's whole size.
    void GrowForCutUnit(MediumSlot& slot, const char* context, uint32_t frameSize, uint32_t truncated);
    // Asks the slot's source for its next unit, into the start of the slot's buffer.
    void ReadNextUnit(MediumSlot& slot);
    // Reports on, registration and the first read of a chosen subsession that is initiated.
    void StartReading(MediumSlot& slot, bool reports);
    // Initiates a chosen subsession; on failure the slot drops it and the status tells which.
    bool InitiateSlot(MediumSlot& slot, const char* failure);

    // Response handlers and frame callbacks of the imported layer.
    static ZelmarRtspCommandHandler* Lookup(transport::TransportRTSPClient* client);
    // The client's session when the command succeeded; a refusal goes to the session's status instead.
    static ZelmarRtspCommandHandler* Accepted(transport::TransportRTSPClient* client, int code, const char* resultText,
                                              const char* command);
    static void OnOptionsResponse(transport::TransportRTSPClient* client, int code, char* text);
    static void OnDescribeResponse(transport::TransportRTSPClient* client, int code, char* text);
    static void OnSetupResponse(transport::TransportRTSPClient* client, int code, char* text);
    static void OnPlayResponse(transport::TransportRTSPClient* client, int code, char* text);
    static void OnTeardownResponse(transport::TransportRTSPClient* client, int code, char* text);
    static void OnVideoFrameData(void* data, unsigned size, unsigned truncated, timeval time, unsigned duration,
                                 timeval secondTime, ext::FrameFlags flags);
    static void OnAudioFrameData(void* data, unsigned size, unsigned truncated, timeval time, unsigned duration,
                                 timeval secondTime, ext::FrameFlags flags);
    static void OnMetadataFrameData(void* data, unsigned size, unsigned truncated, timeval time, unsigned duration,
                                    timeval secondTime, ext::FrameFlags flags);
    static void OnSourceClosed(void* data);
    static unsigned OnExtensionData(void* data, unsigned char const* bytes, unsigned size, uint16_t profile);
    static void OnBackchannelPlayed(void* data);

    bool m_notFound = false;
    ipcam::IErrorStatus* m_listener;
    const uint32_t m_deviceNumber;
    const uint32_t m_inputIndex;
    const uint32_t m_streamType;
    uint32_t m_videoInitialBufferSize = 0;
    // The video buffer size that a cut unit taught; kept across sessions (reconnects) of this
    // object, so a camera's large key pictures cost one group of pictures once, not one at every
    // connect.
    uint32_t m_learntVideoBufferSize = 0;
    int64_t m_lastKeepAlive = 0;
    int64_t m_keepAliveCheckedAt = 0; // the arrival second of the video path's last look
    std::vector<std::string> m_videoCodecs;
    std::vector<std::string> m_audioCodecs;
    std::vector<std::string> m_metadataCodecs;
    std::vector<std::string> m_backchannelCodecs;
    std::vector<std::string> m_infoLines;
    bool m_retryAtOnce = false;
    transport::ContentStreamFragmentUri m_uri;
    std::shared_ptr<transport::ITransport> m_transport;
    transport::BackchannelAudioSource* m_backchannelSource = nullptr;
    // The scheduler all sessions share, taken when this session first connects.
    std::shared_ptr<SharedRtspScheduler> m_sharedScheduler;
    FdSetTaskScheduler* m_scheduler = nullptr;
    transport::TransportRTSPClient* m_client = nullptr;
    UsageEnvironment* m_env = nullptr;
    transport::TransportMediaSession* m_mediaSession = nullptr;
    transport::TransportMediaSubsession* m_backchannelSubsession = nullptr;
    Authenticator* m_authenticator = nullptr;
    MediaSubsessionIterator* m_iterator = nullptr;
    MediumSlot m_video;
    MediumSlot m_audio;
    MediumSlot m_metadata;
    const uint8_t* m_videoFrameData = nullptr;
    MediaBuffer m_userDataBuffer;
    bool m_noPlayYet = true;
    bool m_backchannelChosen = false;
    RtspStatusRecord m_status;
    // A video unit was cut short or packets were lost: nothing is delivered until the next key
    // frame, which alone decodes without the pictures that were lost.
    bool m_videoAwaitKey = false;
    int64_t m_wallClockOffset = 0;
    RtcpTiming m_rtcpTiming;
    RtcpTiming::Queue m_heldVideo;
    RtcpTiming::Queue m_heldAudio;
    int64_t m_lastVideoWall = 0; // ptypes milliseconds of the last frame sent on the camera's clock
    int64_t m_lastAudioWall = 0;
    ERtspSessionState m_state = RtspStateIdle;
    EKeepAliveMethod m_keepAliveMethod = KeepAliveAuto;
    SecondsClock m_secondsClock;
    std::shared_ptr<int> m_alive; // expires with the session: reports of a lingering transport stop
};
