// RTP packets of an H.264 stream (RFC 6184) through the payload reader into the frame handler.

#include "RTPPayloadNAL.hh"
#include "RtpPayloadChain.h"
#include "media/H264PacketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MediaBuffer video("Video Buffer", 4096, 1 << 20, 1.5f);
    MediaBuffer userData("Userdata Buffer", 256, 65536, 256u);
    H264PacketHandler handler(&video);
    handler.SetUserDataBuffer(&userData);
    NALUnitPayloadReader reader(NALUnitPayloadReader::Codec::H264);
    fuzzing::RunRtpStream(data, size, reader, handler, video);
    return 0;
}
