// RTP packets of an AAC stream (RFC 3640 mpeg4-generic, AAC-hbr) through the payload reader into
// the audio handler.

#include "RTPPayloadAAC.hh"
#include "RtpPayloadChain.h"
#include "media/AudioPacketHandlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MediaBuffer audio("Audio Buffer", 1024, 65536, 1024u);
    AACAudioPacketHandler handler(&audio);
    MPEG4GenericConfig config; // sizeLength 13, indexLength 3, indexDeltaLength 3: AAC-hbr
    MPEG4GenericPayloadReader reader(config);
    fuzzing::RunRtpStream(data, size, reader, handler, audio);
    return 0;
}
