// RTP packets of an H.265 stream (RFC 7798) through the payload reader into the frame handler. The
// first packet's SSRC picks whether the stream carries decoding order numbers.

#include "RTPPayloadNAL.hh"
#include "RtpPayloadChain.h"
#include "media/H265PacketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool don = size > 13 && (data[13] & 1) != 0;
    MediaBuffer video("Video Buffer", 4096, 1 << 20, 1.5f);
    MediaBuffer userData("Userdata Buffer", 256, 65536, 256u);
    ipcam::H265PacketHandler handler(&video);
    handler.SetUserDataBuffer(&userData);
    NALUnitPayloadReader reader(NALUnitPayloadReader::Codec::H265, don);
    fuzzing::RunRtpStream(data, size, reader, handler, video);
    return 0;
}
