// Which subsessions of a description a session sets up, the packet handler of each codec, and the
// start of reception once every SETUP is answered.

#include <algorithm>
#include <cstring>

#include "MediaSession.hh"
#include "RTPSource.hh"
#include "TransportMediaSession.h"
#include "TransportRTSPClient.h"
#include "rtsp/BackchannelAudioSource.h"
#include "rtsp/CodecTable.h"
#include "rtsp/ZelmarRtspCommandHandler.h"

namespace {

bool IsVideoMedium(const MediaSubsession& s)
{
    return strcmp(s.mediumName(), "video") == 0;
}
bool IsAudioMedium(const MediaSubsession& s)
{
    return strcmp(s.mediumName(), "audio") == 0;
}
// Outgoing audio has a medium name of its own, and the comparison is exact, so a backchannel line
// does not pass IsAudioMedium and cannot take the slot of the received audio.
bool IsBackchannelMedium(const MediaSubsession& s)
{
    return strcmp(s.mediumName(), "audio_sendonly") == 0;
}
bool IsMetadataMedium(const MediaSubsession& s)
{
    return strcmp(s.mediumName(), "metadata") == 0 || strcmp(s.mediumName(), "application") == 0;
}

bool IsSupportedVideoCodec(const char* codec)
{
    return IsSupportedCodec(codec, CodecMedium::Video);
}
bool IsSupportedAudioCodec(const char* codec)
{
    return IsSupportedCodec(codec, CodecMedium::Audio);
}
bool IsSupportedMetadataCodec(const char* codec)
{
    return IsSupportedCodec(codec, CodecMedium::Metadata);
}

// The id of "trackID=<id>" in a control path, up to the next separator; false without one.
bool ControlPathTrackId(const std::string& path, std::string& id)
{
    // The last "trackID=" in the path counts, and sizeof minus one leaves out the terminating
    // zero. For "stream/trackID=3?x=1" the key is at 7, the id starts at 15 and ends before the
    // '?' at 16, giving "3".
    static const char kKey[] = "trackID=";
    std::size_t at = path.rfind(kKey);
    if (at == std::string::npos)
        return false;
    std::size_t start = at + sizeof kKey - 1;
    std::size_t end = path.find_first_of("/?&;#", start);
    id = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

std::string FoundLine(const char* what, const MediaSubsession& s)
{
    return std::string(what) + s.codecName() + " control path: " + s.controlPath() + "\n";
}

} // namespace

// Returns a new handler that SetUpVideo or TakeIntoSlot stores in a slot, deleting the one it
// replaces. Null means the codec has no row or its row has no maker, so callers must test the
// result.
MediaSessionPacketHandler* ZelmarRtspCommandHandler::CreatePacketHandler(MediaSubsession& subsession)
{
    // By name alone: the medium that carries the subsession plays no part.
    const CodecRow* row = FindCodec(subsession.codecName());
    if (!row || !row->makeHandler)
        return nullptr;
    // The row's medium picks the buffer, and whatever is neither video nor audio goes to metadata.
    // The handler is given the address of that buffer, which is a member of this object.
    MediumSlot& slot = row->medium == CodecMedium::Video   ? m_video
                       : row->medium == CodecMedium::Audio ? m_audio
                                                           : m_metadata;
    return row->makeHandler(&slot.buffer, &m_userDataBuffer, subsession);
}

// Decides whether this supported video line is the one to set up. A matching stream index wins,
// then a track index decides, then a track id; with no override the first line offered is taken.
// The prefix is filled only when an override matched, for the info line.
bool ZelmarRtspCommandHandler::ChooseVideo(MediaSubsession& subsession, std::string& prefix)
{
    int32_t streamIndex = settings.streamIndexOverride;
    // HandleRtspSetupState has already added this line's codec to m_videoCodecs, so the size is
    // the line's position counted from one: an override of 2 matches when the second supported
    // video line is reached.
    bool streamMatched = streamIndex > 0 && m_videoCodecs.size() == static_cast<std::size_t>(streamIndex);
    if (streamMatched) {
        prefix = "stream index override index: " + std::to_string(settings.streamIndexOverride) + " ";
        return true;
    }
    if (settings.trackIndexOverride > 0) {
        // The whole control path must be equal: an override of 3 accepts "track3" but not
        // "stream/track3".
        if (std::string(subsession.controlPath()) == "track" + std::to_string(settings.trackIndexOverride)) {
            prefix = "track index override track: " + std::to_string(settings.trackIndexOverride) + " ";
            return true;
        }
        return false;
    }
    if (!settings.trackIdOverride.empty()) {
        // The id must match exactly: trackID=3 is not trackID=30.
        std::string id;
        if (ControlPathTrackId(subsession.controlPath(), id) && id == settings.trackIdOverride) {
            prefix = "trackID override: " + settings.trackIdOverride + " ";
            return true;
        }
        return false;
    }
    // Without a track override, a positive stream index that has not matched refuses the line, and
    // zero or less accepts it.
    return settings.streamIndexOverride <= 0;
}

// Works through the description one SETUP at a time. It returns after sending one, and since the
// iterator is a member, the next call goes on with the following subsession. Reception starts only
// when the iterator runs out.
void ZelmarRtspCommandHandler::HandleRtspSetupState()
{
    if (!m_client || !m_iterator)
        return;
    while (MediaSubsession* next = m_iterator->next()) {
        // The cast is unchecked, so the session must create its subsessions as
        // TransportMediaSubsession.
        auto& subsession = static_cast<transport::TransportMediaSubsession&>(*next);
        if (!AcceptSubsession(subsession))
            continue;

        const char* codec = subsession.codecName();
        bool video = IsVideoMedium(subsession);
        bool audio = IsAudioMedium(subsession);
        bool metadata = IsMetadataMedium(subsession);
        bool backchannel = IsBackchannelMedium(subsession);
        // Codec names are listed before any choice is made, so the lists also hold supported lines
        // that are not set up. ChooseVideo depends on this order for its count.
        bool supportedVideo = video && IsSupportedVideoCodec(codec);
        if (supportedVideo) {
            m_infoLines.push_back(FoundLine("found video media session codec: ", subsession));
            m_videoCodecs.push_back(codec);
        } else if (audio && settings.audioWanted && IsSupportedAudioCodec(codec)) {
            m_infoLines.push_back(FoundLine("found audio media session found codec: ", subsession));
            m_audioCodecs.push_back(codec);
        } else if (metadata && IsSupportedMetadataCodec(codec)) {
            m_infoLines.push_back(FoundLine("found metadata media session found codec: ", subsession));
            m_metadataCodecs.push_back(codec);
        } else if (backchannel && settings.backchannelWanted && IsSupportedAudioCodec(codec)) {
            m_infoLines.push_back(FoundLine("found backchannel audio media session found codec: ", subsession));
            // No reset empties this list: a name is kept once, so reconnects cannot grow it.
            if (std::find(m_backchannelCodecs.begin(), m_backchannelCodecs.end(), codec) == m_backchannelCodecs.end()) {
                m_backchannelCodecs.push_back(codec);
            }
        }

        // Stays false when a subsession cannot be initiated; the loop then moves on to the next
        // line instead of waiting for an answer to a SETUP that was not sent.
        bool sendSetup = false;
        if (video && !m_video.chosen) {
            // A video line whose codec we cannot frame never takes the place of one we can.
            std::string prefix;
            if (!supportedVideo || !ChooseVideo(subsession, prefix))
                continue;
            SetUpVideo(subsession, prefix, sendSetup);
        } else if (audio && settings.audioWanted && !m_audio.chosen) {
            if (m_audio.failed)
                continue;
            SetUpAudio(subsession, sendSetup);
        } else if (metadata && !m_metadata.chosen) {
            if (m_metadata.failed)
                continue;
            SetUpMetadata(subsession, sendSetup);
        } else if (backchannel && settings.backchannelWanted && !m_backchannelChosen && settings.backchannelSupported) {
            SetUpBackchannel(subsession, sendSetup);
        } else {
            continue;
        }
        if (sendSetup) {
            SendSetup(subsession);
            return;
        }
    }
    StartReception();
}

void ZelmarRtspCommandHandler::SendSetup(MediaSubsession& subsession)
{
    // Without a transport object the flag is false, and SETUP does not ask for streaming over TCP.
    bool overTcp = m_transport && m_transport->IsStreamTcp();
    m_client->sendSetupCommand(subsession, &OnSetupResponse, False, overTcp ? True : False, False,
                               settings.rateControl == 1 ? True : False, nullptr);
    m_state = RtspStateSetup;
}

// Claims the video slot, builds its handler and works out the initial buffer size. The result
// comes back through sendSetup, which is left untouched when initiation fails.
void ZelmarRtspCommandHandler::SetUpVideo(transport::TransportMediaSubsession& subsession, const std::string& prefix,
                                          bool& sendSetup)
{
    m_infoLines.push_back(prefix + FoundLine("setup video media session codec: ", subsession));
    m_video.subsession = &subsession;
    m_video.chosen = true;
    delete m_video.handler;
    m_video.handler = CreatePacketHandler(subsession);
    auto* video = AsVideoHandler(m_video.handler);
    if (!video) {
        sendSetup = true;
        return;
    }
    video->SetCodecName(subsession.codecName());
    video->SetFormatChanged();
    int64_t width = static_cast<int32_t>(GetExpectedWidth());
    int64_t height = static_cast<int32_t>(GetExpectedHeight());
    // One unusable dimension replaces both, so 1280x0 becomes 1920x1080 and not 1280x1080.
    if (width <= 0 || height <= 0) {
        width = 1920;
        height = 1080;
    }
    // The size is only worked out here; StartReception passes it to GetBuffer. If the handler asks
    // for 500000 and an earlier session learnt 800000, 800000 is used.
    m_videoInitialBufferSize = video->GetInitialBufferSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    // A unit that outgrew an earlier session's buffer would outgrow this one's too.
    if (m_learntVideoBufferSize > m_videoInitialBufferSize)
        m_videoInitialBufferSize = m_learntVideoBufferSize;
    SetStatus(RtspStatusVideoSetUp, "HandleRtspSetupState",
              "Using " + std::to_string(width) + "x" + std::to_string(height) + ", Video buffer initial size set to " +
                  std::to_string(m_videoInitialBufferSize));
    if (!InitiateSlot(m_video, "Failed to initialize Video Subsession"))
        return;
    sendSetup = true;
}

// Common first half of audio and metadata setup. The buffer is reserved before the handler that
// will point to it is created, and a failed reservation returns before the old handler is deleted.
bool ZelmarRtspCommandHandler::TakeIntoSlot(MediumSlot& slot, transport::TransportMediaSubsession& subsession,
                                            const char* setupLine, uint32_t bufferSize)
{
    slot.subsession = &subsession;
    slot.chosen = true;
    m_infoLines.push_back(FoundLine(setupLine, subsession));
    if (!slot.buffer.Reserve(bufferSize))
        return false;
    delete slot.handler;
    slot.handler = CreatePacketHandler(subsession);
    // A codec without a maker leaves the handler null.
    if (slot.handler)
        slot.handler->SetCodecName(subsession.codecName());
    return true;
}

void ZelmarRtspCommandHandler::SetUpAudio(transport::TransportMediaSubsession& subsession, bool& sendSetup)
{
    if (!TakeIntoSlot(m_audio, subsession, "setup audio media session codec: ", 1024)) {
        sendSetup = true;
        return;
    }
    if (auto* audio = dynamic_cast<AudioMediaSessionPacketHandler*>(m_audio.handler)) {
        // The format is flagged as changed only when the rate differs from the one the handler
        // already has: 8000 after 8000 raises nothing, 16000 after 8000 does.
        if (audio->GetSampleRate() != subsession.rtpTimestampFrequency()) {
            audio->SetSampleRate(subsession.rtpTimestampFrequency());
            audio->SetFormatChanged();
        }
        audio->SetChannelCount(subsession.numChannels());
    }
    if (!InitiateSlot(m_audio, "Failed to initialize Audio Subsession"))
        return;
    sendSetup = true;
}

void ZelmarRtspCommandHandler::SetUpMetadata(transport::TransportMediaSubsession& subsession, bool& sendSetup)
{
    if (!TakeIntoSlot(m_metadata, subsession, "setup metadata media session codec: ", 8192)) {
        sendSetup = true;
        return;
    }
    if (!InitiateSlot(m_metadata, "Failed to initialize MetaData Subsession"))
        return;
    sendSetup = true;
}

void ZelmarRtspCommandHandler::SetUpBackchannel(transport::TransportMediaSubsession& subsession, bool& sendSetup)
{
    uint16_t sampleSize = settings.backchannelSampleSize;
    // Sizes from 129 to 8047 are kept; 128 or 8048 becomes 1000.
    if (sampleSize < 129 || sampleSize > 8047)
        sampleSize = 1000;
    uint16_t sampleRate = settings.backchannelSampleRate;
    // Rates from 1001 to 31999 are kept, so 16000 passes and 32000 falls back to 8000.
    if (sampleRate < 1001 || sampleRate > 31999)
        sampleRate = 8000;
    uint32_t mode = settings.backchannelMode == 0 ? 1 : settings.backchannelMode;
    // A source left from an earlier setup is closed before the pointer is overwritten, since
    // nothing else here would release it.
    if (m_backchannelSource)
        Medium::close(m_backchannelSource);
    m_backchannelSource = transport::BackchannelAudioSource::createNew(*m_env, mode, sampleSize, sampleRate);
    m_backchannelSubsession = &subsession;
    m_backchannelChosen = true;
    m_infoLines.push_back(FoundLine("setup backchannel audio media session codec: ", subsession));
    if (!subsession.initiate(-1)) {
        // StartReception skips a null subsession. The chosen flag stays set, so no further
        // backchannel line is tried.
        m_backchannelSubsession = nullptr;
        SetStatus(RtspStatusSetupFailed, "RTSP AFTER SETUP", "Failed to initialize BackChannel Audio Subsession");
        return;
    }
    sendSetup = true;
}

// On failure the slot loses its subsession, which keeps StartReception and StartReading away from
// it, while the chosen flag set by the caller remains.
bool ZelmarRtspCommandHandler::InitiateSlot(MediumSlot& slot, const char* failure)
{
    if (slot.subsession->initiate(-1))
        return true;
    slot.failed = true;
    slot.subsession = nullptr;
    SetStatus(RtspStatusSetupFailed, "RTSP AFTER SETUP", failure);
    return false;
}

// Starts an audio or metadata slot, and does nothing for one that was not set up, failed to
// initiate or has no read source.
void ZelmarRtspCommandHandler::StartReading(MediumSlot& slot, bool reports)
{
    if (!slot.subsession || !slot.subsession->isInitiated() || !slot.subsession->readSource())
        return;
    if (RTPSource* rtp = slot.subsession->rtpSource()) {
        // enableRTCPReports returns a reference, so this assignment switches the reports on or off
        // for the source.
        rtp->enableRTCPReports() = settings.receiverReportOverride || reports;
    }
    slot.subsession->Register();
    ReadNextUnit(slot);
}

// Starts every medium that was set up and then sends PLAY. Video does not go through StartReading
// because its buffer is first obtained here at the computed size.
void ZelmarRtspCommandHandler::StartReception()
{
    bool reports = m_transport && m_transport->PostsReceiverReports();
    if (m_video.subsession) {
        uint32_t granted = 0;
        // The buffer may grant a size other than the one asked for, so the read is limited to the
        // granted size. A null start or a grant of zero leaves video unread.
        uint8_t* start = m_video.buffer.GetBuffer(m_videoInitialBufferSize, &granted);
        if (RTPSource* rtp = m_video.subsession->rtpSource()) {
            rtp->enableRTCPReports() = settings.receiverReportOverride || reports;
        }
        FramedSource* source = m_video.subsession->readSource();
        if (m_video.subsession->isInitiated() && source && start && granted > 0) {
            if (settings.rtpExtension)
                source->setExtensionDataFunc(&OnExtensionData, this);
            m_video.subsession->Register();
            // Only asks for a frame: the data arrives later through OnVideoFrameData, so the
            // buffer must stay in place until then.
            source->getNextFrame(start, granted, &OnVideoFrameData, this, &OnSourceClosed, this);
        }
    }
    StartReading(m_audio, reports);
    StartReading(m_metadata, reports);
    // The direction is reversed here: the subsession's sink pulls audio from the local source and
    // sends it to the server.
    if (m_backchannelSubsession && m_backchannelSubsession->sink() && m_backchannelSource) {
        m_backchannelSubsession->Register();
        m_backchannelSubsession->sink()->startPlaying(*m_backchannelSource, &OnBackchannelPlayed, this);
    }
    // PLAY goes last, so the first reads are already requested when the server begins to send.
    SendPlay();
}
