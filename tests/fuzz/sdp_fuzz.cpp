// A DESCRIBE reply's SDP: the session and its subsessions, and the fmtp values (sprop parameter
// sets, MPEG-4 config) handed to the codecs' frame handlers, as the RTSP input sets a stream up.

#include "liveMedia.hh"
#include "media/AudioPacketHandlers.h"
#include "media/H264PacketHandler.h"
#include "media/H265PacketHandler.h"
#include "media/Mpeg4PacketHandler.h"

#include <cstring>
#include <string>

namespace {

// Picks a frame handler by codec name and gives it the parameter sets or configuration found in
// the fmtp values. Other codecs skip straight to the attribute reads at the end.
void HandFmtpToHandlers(MediaSubsession& subsession)
{
    // Declared ahead of the handlers, which receive its address, so it outlives whichever one is
    // created.
    MediaBuffer video("Video Buffer", 4096, 1 << 20, 1.5f);
    const char* codec = subsession.codecName();
    if (std::strcmp(codec, "H264") == 0) {
        H264PacketHandler handler(&video);
        if (const char* value = subsession.fmtp_spropparametersets())
            handler.SetSpropParameterSets(value, static_cast<uint32_t>(std::strlen(value)));
    } else if (std::strcmp(codec, "H265") == 0) {
        ipcam::H265PacketHandler handler(&video);
        // H.265 spreads its parameter sets over three attributes, where H.264 has a single value.
        // Each one present is passed on separately, in the order VPS, SPS, PPS, and a missing one
        // is skipped.
        for (const char* name : {"sprop-vps", "sprop-sps", "sprop-pps"})
            if (const char* value = subsession.attrVal_str(name))
                handler.SetSpropParameterSets(value, static_cast<uint32_t>(std::strlen(value)));
    } else if (std::strcmp(codec, "MP4V-ES") == 0) {
        Mpeg4PacketHandler handler(&video);
        if (const char* value = subsession.fmtp_config())
            handler.SetConfig(value, static_cast<uint32_t>(std::strlen(value)));
    }
    // These are read for every codec, including those without a handler above. The results are
    // dropped because only the lookup and conversion matter here.
    for (const char* name : {"sizelength", "indexlength", "indexdeltalength", "profile-level-id", "sprop-max-don-diff",
                             "packetization-mode"})
        (void)subsession.attrVal_int(name);
    (void)subsession.attrVal_bool("octet-align");
    (void)subsession.fmtp_mode();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    static BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    // The copy is needed because the fuzz input has no terminator of its own. A zero byte inside
    // the input ends the text early for createNew, which receives only a C string.
    const std::string text(reinterpret_cast<const char*>(data), size); // the reply body, NUL-ended
    MediaSession* session = MediaSession::createNew(*env, text.c_str());
    // Text that yields no session ends the run here, before anything needs closing.
    if (session == nullptr)
        return 0;
    (void)session->absStartTime();
    (void)session->absEndTime();
    (void)session->attributeValue("range");
    MediaSubsessionIterator it(*session);
    while (MediaSubsession* subsession = it.next())
        HandFmtpToHandlers(*subsession);
    // Closes the session made for this input; the static environment stays for the next run.
    Medium::close(session);
    return 0;
}
