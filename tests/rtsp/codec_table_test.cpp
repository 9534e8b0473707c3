// Every codec the session frames, row by row, against the names, ids, bits and handlers the
// session used before they were gathered into one table.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "liveMedia.hh"
#include "media/AudioPacketHandlers.h"
#include "media/H264PacketHandler.h"
#include "media/H265PacketHandler.h"
#include "media/JpegPacketHandler.h"
#include "media/Mpeg4PacketHandler.h"
#include "rtsp/CodecTable.h"
#include "tests/support/Live555Fixture.h"

namespace {

struct Expected {
    const char* name;
    CodecMedium medium;
    uint32_t mediaCodecId;
    uint32_t hostBits;
    VideoCodecId videoCodec;
    const std::type_info* handler; // null: no handler
};

const Expected kExpected[] = {
    {"H264", CodecMedium::Video, 7, 0x40, VideoCodecH264, &typeid(H264PacketHandler)},
    {"H265", CodecMedium::Video, 8, 0, VideoCodecH265, &typeid(ipcam::H265PacketHandler)},
    {"MP4V-ES", CodecMedium::Video, 6, 0x20, VideoCodecMpeg4, &typeid(Mpeg4PacketHandler)},
    {"JPEG", CodecMedium::Video, 4, 0x8, VideoCodecJpeg, &typeid(JpegPacketHandler)},
    {"H263", CodecMedium::Video, 0, 0, VideoCodecH264, nullptr},
    {"G726-32", CodecMedium::Audio, 9, 0x80, VideoCodecInvalid, &typeid(G726_32AudioPacketHandler)},
    {"L16", CodecMedium::Audio, 9, 0x80, VideoCodecInvalid, &typeid(L16AudioPacketHandler)},
    {"PCMU", CodecMedium::Audio, 9, 0x80, VideoCodecInvalid, &typeid(PcmMuLawAudioPacketHandler)},
    {"PCMA", CodecMedium::Audio, 9, 0x80, VideoCodecInvalid, &typeid(PcmMuLawAudioPacketHandler)},
    {"MPEG4-GENERIC", CodecMedium::Audio, 9, 0x80, VideoCodecInvalid, &typeid(AACAudioPacketHandler)},
    {"METADATA", CodecMedium::Metadata, 10, 0, VideoCodecInvalid, &typeid(MetadataPacketHandler)},
    {"VND.ONVIF.METADATA", CodecMedium::Metadata, 10, 0, VideoCodecInvalid, &typeid(MetadataPacketHandler)},
};

const char* MediumLine(CodecMedium medium)
{
    switch (medium) {
    case CodecMedium::Video:
        return "video";
    case CodecMedium::Audio:
        return "audio";
    default:
        return "application";
    }
}

// One subsession of the given codec, with the attributes its handler reads.
std::string OneSubsessionSdp(const std::string& name, CodecMedium medium)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Table\r\nc=IN IP4 0.0.0.0\r\nm=" + std::string(MediumLine(medium)) +
           " 0 RTP/AVP 96\r\na=rtpmap:96 " + name +
           "/90000\r\na=fmtp:96 sprop-parameter-sets=Z00AKZpmA8ARPyzUBAQFAAADA+gAAOpgBA==,aO48gA==;"
           " sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA8lZgJ;"
           " sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA8oBQgQcWWVmSSTK8BAAADAAEAAAMAFAg=; sprop-pps=RAHBcrRiQA==;"
           " config=000001B001\r\na=control:track1\r\n";
}

class CodecTable : public testsupport::Live555Test {
protected:
    MediaBuffer buffer{"table", 4096, 65536, 4096u};
    MediaBuffer userData{"user data", 4096, 65536, 4096u};
};

} // namespace

TEST_F(CodecTable, RowsAgreeWithTheCodecsBefore)
{
    std::size_t rows = 0;
    for (const CodecRow& row : AllCodecs()) {
        (void)row;
        ++rows;
    }
    EXPECT_EQ(rows, sizeof kExpected / sizeof kExpected[0]);
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.name);
        const CodecRow* row = FindCodec(e.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(FindCodec(std::string(e.name)), row);
        EXPECT_EQ(row->medium, e.medium);
        EXPECT_EQ(row->mediaCodecId, e.mediaCodecId);
        EXPECT_EQ(row->hostBits, e.hostBits);
        EXPECT_EQ(row->videoCodec, e.videoCodec);
        EXPECT_EQ(VideoCodecIdFromName(e.name), e.videoCodec);
        EXPECT_EQ(row->makeHandler != nullptr, e.handler != nullptr);
        if (e.handler) {
            EXPECT_EQ(CodecIdToHostBits(row->mediaCodecId), e.hostBits);
        }
        // Supported exactly in its own medium, and only with a handler.
        for (CodecMedium medium : {CodecMedium::Video, CodecMedium::Audio, CodecMedium::Metadata}) {
            EXPECT_EQ(IsSupportedCodec(e.name, medium), medium == e.medium && e.handler != nullptr);
        }
    }
}

TEST_F(CodecTable, NamesOutsideTheTable)
{
    for (const char* name :
         {"h264", "H264 ", "MPEG4", "G726-16", "G726-24", "G726-40", "MJPEG", "", "vnd.onvif.metadata"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FindCodec(name), nullptr);
        EXPECT_FALSE(IsSupportedCodec(name, CodecMedium::Video));
        EXPECT_FALSE(IsSupportedCodec(name, CodecMedium::Audio));
    }
    EXPECT_EQ(FindCodec(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(FindCodec(std::string("H264\0x", 6)), nullptr);
}

TEST_F(CodecTable, EachFactoryMakesItsHandlerOnTheGivenBuffer)
{
    for (const Expected& e : kExpected) {
        if (!e.handler)
            continue;
        SCOPED_TRACE(e.name);
        MediaSession* session = MediaSession::createNew(*env, OneSubsessionSdp(e.name, e.medium).c_str());
        ASSERT_NE(session, nullptr);
        MediaSubsessionIterator it(*session);
        MediaSubsession* subsession = it.next();
        ASSERT_NE(subsession, nullptr);
        std::unique_ptr<MediaSessionPacketHandler> handler(
            FindCodec(e.name)->makeHandler(&buffer, &userData, *subsession));
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(typeid(*handler), *e.handler);
        EXPECT_EQ(handler->GetMediaBuffer(), &buffer);
        EXPECT_EQ(handler->GetCodecId(), e.mediaCodecId);
        if (auto* g711 = dynamic_cast<PcmMuLawAudioPacketHandler*>(handler.get())) {
            EXPECT_EQ(g711->IsALaw(), std::string(e.name) == "PCMA" ? 1 : 0);
        }
        if (e.medium == CodecMedium::Metadata) {
            EXPECT_EQ(handler->GetCodecName(), "METADATA");
            EXPECT_TRUE(handler->GetFormatChanged());
        }
        Medium::close(session);
    }
}

TEST_F(CodecTable, SdpTextsReachTheVideoHandlers)
{
    for (const char* name : {"H264", "H265", "MP4V-ES"}) {
        SCOPED_TRACE(name);
        MediaSession* session = MediaSession::createNew(*env, OneSubsessionSdp(name, CodecMedium::Video).c_str());
        ASSERT_NE(session, nullptr);
        MediaSubsessionIterator it(*session);
        std::unique_ptr<MediaSessionPacketHandler> handler(
            FindCodec(name)->makeHandler(&buffer, &userData, *it.next()));
        if (auto* h264 = dynamic_cast<H264PacketHandler*>(handler.get())) {
            EXPECT_FALSE(h264->GetSps().empty());
            EXPECT_EQ(h264->GetPpsCount(), 1u);
        } else if (auto* h265 = dynamic_cast<ipcam::H265PacketHandler*>(handler.get())) {
            EXPECT_FALSE(h265->GetVps(0).empty());
            EXPECT_FALSE(h265->GetPps(0).empty());
        } else if (auto* mpeg4 = dynamic_cast<Mpeg4PacketHandler*>(handler.get())) {
            EXPECT_GT(mpeg4->GetConfigLength(), 0u);
        } else {
            ADD_FAILURE() << "unexpected handler";
        }
        Medium::close(session);
    }
}
