// N RTSP inputs over TCP in one processing loop, as the plug-in runs its streams, with a lean host
// that only counts frames (not a test; scripts/bench.sh runs it beside ffmpeg and GStreamer).
//
//   rtsp_receive_bench PORT PATH STREAMS SECONDS
//
// Prints "FRAMES <n>" (video frames the host got, all streams) when SECONDS have passed.

#include <dirent.h>
#include <sys/select.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "RtspInputTestSupport.h"

namespace {

long g_frames = 0;

int OpenDescriptors()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++n;
        closedir(dir);
    }
    return n - 3; // ".", ".." and the folder's own descriptor
}

int32_t CountFrames(HostPacket* packet, int32_t)
{
    if (packet && packet->type == HostPacketVideoFrame)
        ++g_frames;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT PATH STREAMS SECONDS\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int streams = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    ipPlugin::SetHostCallback(&CountFrames);
    std::vector<std::unique_ptr<ZelmarRTSPInput>> owned;
    std::vector<ZelmarRTSPInput*> inputs;
    // The loop selects over fd_set: learn what one stream takes before opening them all.
    const int before = OpenDescriptors();
    for (int i = 0; i < streams; ++i) {
        if (i == 1) {
            rtsptest::RunUntil(inputs, 300, 2.0, [] { return g_frames > 0; });
            const int perStream = OpenDescriptors() - before;
            if (before + perStream * streams >= FD_SETSIZE - 16) {
                std::printf("DESCRIPTORS %d per stream: %d streams pass the select limit of %d\n", perStream, streams,
                            FD_SETSIZE);
                return 3;
            }
        }
        owned.emplace_back(new ZelmarRTSPInput(nullptr, static_cast<uint32_t>(1 + i % 255), 0, 0, true));
        owned.back()->SetName("bench");
        rtsptest::ConfigureInput(*owned.back(), port, argv[2], StreamSchemeRtspTcp, "", "");
        inputs.push_back(owned.back().get());
    }
    rtsptest::RunUntil(inputs, 300, seconds, [] { return false; });
    std::printf("FRAMES %ld\n", g_frames);
    std::fflush(stdout);
    owned.clear();
    return 0;
}
