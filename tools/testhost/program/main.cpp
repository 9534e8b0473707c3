// Runs the plug-in as the host would: Load, Open, optionally one configuration document, Read
// on its own thread for a while, Close, Unload. Prints every packet received and any fault in
// the plug-in's handling of host buffers.
//
//   torvane_host <libTorvane.so> [configuration.xml] [seconds]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/testhost/TestHost.h"

namespace {

const char* TypeName(uint32_t type)
{
    switch (type) {
    case 1: return "video";
    case 2: return "audio";
    case 4: return "status";
    case 0x40: return "log";
    case 0x100: return "description";
    case 0x200: return "release";
    case 0x8000: return "cipher";
    default: return "other";
    }
}

void Print(const testhost::Packet& p)
{
    if (p.IsLogMessage()) {
        std::printf("log %3u  %s\n", p.Level(), p.Text().c_str());
    } else if (p.Type() == 4 || p.Type() == 0x100) {
        std::printf("%s  %s\n", TypeName(p.Type()), p.data.c_str());
    } else if (p.Type() == 1 || p.Type() == 2) {
        std::printf("%s  source 0x%08x  %u bytes  code 0x%x  time %u.%03u\n", TypeName(p.Type()),
                    p.Source(), p.DataLength(), p.Code(), p.Word(44), unsigned(p.Half(48)));
    } else {
        std::printf("%s  code 0x%x  length %u\n", TypeName(p.Type()), p.Code(), p.DataLength());
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <plug-in library> [configuration.xml] [seconds]\n", argv[0]);
        return 2;
    }
    std::string configuration;
    if (argc > 2 && std::string(argv[2]) != "-") {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[2]);
            return 2;
        }
        std::stringstream s;
        s << in.rdbuf();
        configuration = s.str();
    }
    int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    if (seconds < 0)
        seconds = 0;

    testhost::TestHost host;
    std::string error;
    if (!host.OpenLibrary(argv[1], &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    host.Load();
    host.Open();
    host.StartRead();
    if (!configuration.empty() && !host.Ioctl(2, configuration))
        std::fprintf(stderr, "the plug-in did not take the configuration document\n");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    host.Close();
    host.JoinRead();
    host.Unload();

    for (const testhost::Packet& p : host.Packets())
        Print(p);
    int status = 0;
    for (const std::string& problem : host.Problems()) {
        std::printf("PROBLEM  %s\n", problem.c_str());
        status = 1;
    }
    if (host.UnreleasedBuffers() != 0) {
        std::printf("PROBLEM  %zu host buffers never released\n", host.UnreleasedBuffers());
        status = 1;
    }
    return status;
}
