/*
 * Maps SDP codec names to media types, codec ids, host bits and the functions that create packet
 * handlers. One static table answers the name lookups, the support test and the id-to-bits
 * conversion, so a codec is added by adding a row. The creating functions share one signature so
 * that a row can point to any of them; those whose codec is configured in the SDP read it from the
 * subsession while building the handler. A second small table supplies bits for ids that no codec
 * row carries.
 */
#include "rtsp/CodecTable.h"

#include <cstring>

#include "MediaSession.hh"
#include "media/AudioPacketHandlers.h"
#include "media/H264PacketHandler.h"
#include "media/H265PacketHandler.h"
#include "media/JpegPacketHandler.h"
#include "media/Mpeg4PacketHandler.h"

namespace {

// Hands an SDP text to a handler's parameter-set or configuration input; live555 gives an empty
// text for an absent attribute, which goes in like any other.
template <typename Handler>
void GiveText(Handler* handler, void (Handler::*input)(const char*, uint32_t), const char* value)
{
    // A null value is skipped, while an empty text reaches the handler with length 0. The length
    // leaves out the terminating NUL.
    if (value)
        (handler->*input)(value, static_cast<uint32_t>(strlen(value)));
}

// Returns a handler allocated with new that nothing here keeps or deletes; the same holds for the
// other creating functions.
MediaSessionPacketHandler* MakeH265(YXRTSP::IMediaBuffer* buffer, YXRTSP::IMediaBuffer* userData,
                                    MediaSubsession& subsession)
{
    auto* handler = new ipcam::H265PacketHandler(buffer);
    handler->SetUserDataBuffer(userData);
    // H.265 spreads its parameter sets over three attributes, so the same input is called three
    // times, in the order VPS, SPS, PPS. H.264 needs one call because a single attribute carries
    // its sets.
    for (const char* name : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
        GiveText(handler, &ipcam::H265PacketHandler::SetSpropParameterSets, subsession.attrVal_str(name));
    }
    return handler;
}

MediaSessionPacketHandler* MakeH264(YXRTSP::IMediaBuffer* buffer, YXRTSP::IMediaBuffer* userData,
                                    MediaSubsession& subsession)
{
    auto* handler = new H264PacketHandler(buffer);
    handler->SetUserDataBuffer(userData);
    GiveText(handler, &H264PacketHandler::SetSpropParameterSets, subsession.attrVal_str("sprop-parameter-sets"));
    return handler;
}

MediaSessionPacketHandler* MakeMpeg4(YXRTSP::IMediaBuffer* buffer, YXRTSP::IMediaBuffer* userData,
                                     MediaSubsession& subsession)
{
    auto* handler = new Mpeg4PacketHandler(buffer);
    handler->SetUserDataBuffer(userData);
    GiveText(handler, &Mpeg4PacketHandler::SetConfig, subsession.fmtp_config());
    return handler;
}

// The buffer for user data and the subsession go unnamed because this handler takes neither; they
// remain in the signature to match the table's function pointer.
MediaSessionPacketHandler* MakeJpeg(YXRTSP::IMediaBuffer* buffer, YXRTSP::IMediaBuffer*, MediaSubsession&)
{
    return new JpegPacketHandler(buffer);
}

// Each instantiation is a separate function with the table's signature, so an audio handler that
// needs only the buffer gets a row without a function of its own.
template <typename Handler>
MediaSessionPacketHandler* MakeAudio(YXRTSP::IMediaBuffer* buffer, YXRTSP::IMediaBuffer*, MediaSubsession&)
{
    return new Handler(buffer);
}

// One handler class serves both G.711 variants; the template argument tells them apart, 0 in the
// PCMU row and 1 in the PCMA row.
template <int aLaw>
MediaSessionPacketHandler* MakeG711(YXRTSP::IMediaBuffer* buffer, YXRTSP::IMediaBuffer*, MediaSubsession&)
{
    return new PcmMuLawAudioPacketHandler(buffer, aLaw);
}

MediaSessionPacketHandler* MakeMetadata(YXRTSP::IMediaBuffer* buffer, YXRTSP::IMediaBuffer*, MediaSubsession&)
{
    // Id, name and the format-changed mark are set at creation, before the handler can receive a
    // packet.
    auto* handler = new MetadataPacketHandler(buffer);
    handler->SetCodecId(CodecMetadata);
    handler->SetCodecName("METADATA");
    handler->SetFormatChanged();
    return handler;
}

// H.265 and metadata have no host bit of their own (0).
const CodecRow kCodecs[] = {
    {"H264", CodecMedium::Video, CodecH264, 0x40, VideoCodecH264, &MakeH264},
    {"H265", CodecMedium::Video, CodecH265, 0, VideoCodecH265, &MakeH265},
    {"MP4V-ES", CodecMedium::Video, CodecMpeg4, 0x20, VideoCodecMpeg4, &MakeMpeg4},
    {"JPEG", CodecMedium::Video, CodecJpeg, 0x8, VideoCodecJpeg, &MakeJpeg},
    // Known by name (its id is that of H.264) but framed by no handler: refused as video.
    {"H263", CodecMedium::Video, CodecNone, 0, VideoCodecH264, nullptr},
    {"G726-32", CodecMedium::Audio, CodecAudio, 0x80, VideoCodecInvalid, &MakeAudio<G726_32AudioPacketHandler>},
    {"L16", CodecMedium::Audio, CodecAudio, 0x80, VideoCodecInvalid, &MakeAudio<L16AudioPacketHandler>},
    {"PCMU", CodecMedium::Audio, CodecAudio, 0x80, VideoCodecInvalid, &MakeG711<0>},
    {"PCMA", CodecMedium::Audio, CodecAudio, 0x80, VideoCodecInvalid, &MakeG711<1>},
    {"MPEG4-GENERIC", CodecMedium::Audio, CodecAudio, 0x80, VideoCodecInvalid, &MakeAudio<AACAudioPacketHandler>},
    {"METADATA", CodecMedium::Metadata, CodecMetadata, 0, VideoCodecInvalid, &MakeMetadata},
    {"VND.ONVIF.METADATA", CodecMedium::Metadata, CodecMetadata, 0, VideoCodecInvalid, &MakeMetadata},
};

// Media codec ids the host numbers that no codec of ours uses; their bits go with them.
struct HostOnlyBits {
    uint32_t mediaCodecId;
    uint32_t hostBits;
};
// Consulted only after the codec rows, so a codec row with the same id takes precedence. Id 3, for
// example, gives 0x4.
const HostOnlyBits kHostOnlyBits[] = {{1, 0x1}, {2, 0x2}, {3, 0x4}, {5, 0x10}, {11, 0xFFFFFF}};

} // namespace

CodecRows AllCodecs()
{
    // The count is computed from the array, so the loops over the rows take in a new one without
    // further change.
    return CodecRows{kCodecs, sizeof kCodecs / sizeof kCodecs[0]};
}

// The comparison is exact and case-sensitive: "H264" is found, "h264" is not. The result points
// into the static table, so it stays valid and must not be freed. Null means an unknown or null
// name.
const CodecRow* FindCodec(const char* sdpName)
{
    if (!sdpName)
        return nullptr;
    for (const CodecRow& row : AllCodecs()) {
        if (strcmp(row.sdpName, sdpName) == 0)
            return &row;
    }
    return nullptr;
}

// Needed because c_str() would be read only up to the first NUL, and "H264" followed by a NUL and
// more text would pass as H264.
const CodecRow* FindCodec(const std::string& sdpName)
{
    // A name with a NUL inside is no name of the table.
    if (sdpName.find('\0') != std::string::npos)
        return nullptr;
    return FindCodec(sdpName.c_str());
}

// Being in the table is not enough: the medium must match and a creating function must exist. PCMU
// asked for as video fails on the first test, H263 as video on the second.
bool IsSupportedCodec(const char* sdpName, CodecMedium medium)
{
    const CodecRow* row = FindCodec(sdpName);
    return row && row->medium == medium && row->makeHandler;
}

uint32_t CodecIdToHostBits(uint32_t mediaCodecId)
{
    if (mediaCodecId == CodecNone)
        return 0;
    // Several rows may share an id, and the first one decides. That works for audio because its
    // rows all carry CodecAudio with 0x80; an audio row with other bits would be ignored here.
    for (const CodecRow& row : AllCodecs()) {
        if (row.mediaCodecId == mediaCodecId)
            return row.hostBits;
    }
    for (const HostOnlyBits& entry : kHostOnlyBits) {
        if (entry.mediaCodecId == mediaCodecId)
            return entry.hostBits;
    }
    // An unknown id gives 0, the same as H.265 or metadata, so callers cannot tell these cases
    // apart by the result.
    return 0;
}
