// RTP packets of an MPEG-4 visual stream (RFC 3016) through the payload reader into the frame
// handler, with the configuration from the SDP as a camera sends it.

#include "RTPPayloadReader.hh"
#include "RtpPayloadChain.h"
#include "media/Mpeg4PacketHandler.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char kConfig[] =
        "000001B001000001B58913000001000000012000C48D8800F50A041E1463000001B24C61766335382E3534";
    MediaBuffer video("Video Buffer", 4096, 1 << 20, 1.5f);
    MediaBuffer userData("Userdata Buffer", 256, 65536, 256u);
    Mpeg4PacketHandler handler(&video);
    handler.SetUserDataBuffer(&userData);
    handler.SetConfig(kConfig, static_cast<uint32_t>(std::strlen(kConfig)));
    SimplePayloadReader reader(true, true);
    fuzzing::RunRtpStream(data, size, reader, handler, video);
    return 0;
}
