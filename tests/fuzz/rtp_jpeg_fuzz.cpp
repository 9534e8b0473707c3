// RTP packets of a JPEG stream (RFC 2435) through the payload reader into the frame handler.

#include "RTPPayloadJPEG.hh"
#include "RtpPayloadChain.h"
#include "media/JpegPacketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MediaBuffer video("Video Buffer", 4096, 1 << 20, 1.5f);
    JpegPacketHandler handler(&video);
    JPEGPayloadReader reader;
    fuzzing::RunRtpStream(data, size, reader, handler, video);
    return 0;
}
