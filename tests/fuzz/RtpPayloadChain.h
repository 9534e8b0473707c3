#pragma once
// The receiving path of one RTP stream without sockets: each record of the input is one RTP packet
// (as a peer sent it); its header is read, a sequence gap counts as loss, the payload reader cuts
// units into the media buffer and the codec's handler frames them, as the RTSP input does.

#include <cstdint>

#include "FuzzInput.h"
#include "RTPPayloadReader.hh"
#include "RTPSourcePacket.hh"
#include "media/MediaBuffer.h"
#include "media/MediaSessionPacketHandler.h"

namespace fuzzing {

inline void DropPictureOf(MediaSessionPacketHandler& handler)
{
    if (auto* video = dynamic_cast<VideoMediaSessionPacketHandler*>(&handler))
        video->DropPicture();
}

// Small buffers so that growth and truncation are reached with small inputs.
inline void RunRtpStream(const uint8_t* data, size_t size, RTPPayloadReader& reader, MediaSessionPacketHandler& handler,
                         YXRTSP::IMediaBuffer& buffer)
{
    FuzzInput in(data, size);
    const uint8_t* packet = nullptr;
    unsigned packetSize = 0;
    bool haveSeq = false;
    uint16_t lastSeq = 0;
    uint64_t wallMs = 1700000000000ULL;
    RTPUnitWriter writer;
    uint32_t granted = 0;
    writer.attach(buffer.GetBuffer(1024, &granted), granted);
    while (NextRecord(in, packet, packetSize)) {
        RTPPacketHeader header;
        if (!parseRTPPacketHeader(packet, packetSize, header))
            continue;
        const bool loss = haveSeq && header.seqNum != static_cast<uint16_t>(lastSeq + 1);
        haveSeq = true;
        lastSeq = header.seqNum;
        if (loss)
            writer.clear();
        reader.beginPacket(packet + header.payloadOffset, header.payloadSize, header.marker, loss);
        // Each piece consumes packet bytes or ends the packet; the bound only guards the harness.
        for (unsigned guard = 0; guard < 65536; ++guard) {
            const RTPPiece piece = reader.nextPiece(writer);
            if (piece == RTPPiece::PacketDone)
                break;
            if (piece == RTPPiece::UnitComplete) {
                wallMs += 40;
                if (writer.truncated != 0) {
                    DropPictureOf(handler);
                    buffer.Reserve(writer.total());
                } else {
                    const uint32_t frame = handler.HandleFrame(writer.size, wallMs);
                    if (frame > buffer.GetCapacity())
                        __builtin_trap(); // a frame must lie inside the buffer it is handed out of
                }
            }
            writer.attach(buffer.GetData(), buffer.GetCapacity());
        }
    }
}

} // namespace fuzzing
