// The host's documents as the processing loop takes them from Write and IOCTL: configuration
// documents that make, change and remove devices (real device controllers), command documents for
// them and raw data for a device slot. No transfer is ever performed, so nothing leaves the process.
//
// Input: the first byte picks the message (bit 0: a command instead of a configuration; bit 1:
// raw data for the device slot in the second byte), the rest is the document.

#include "FuzzInput.h"
#include "core/HikVisionInstance.h"
#include "core/ipManager.h"
#include "core/ipPlugin.h"
#include "device/CDevice.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

class FuzzInstance : public HikVisionInstance {
public:
    FuzzInstance()
    {
        char dir[] = "/tmp/torvane-fuzz-XXXXXX";
        if (mkdtemp(dir) != nullptr)
            m_folder = dir;
        m_file = m_folder + "/Torvane.xml";
    }
    ~FuzzInstance()
    {
        unlink(m_file.c_str());
        unlink((m_file + ".pending").c_str());
        rmdir(m_folder.c_str());
    }
    const char* GetConfigFileName() const override { return m_file.c_str(); }
    ipDevice* CreateDevice(int number) override { return new CDevice(number); }
    int Select(int, fd_set*, fd_set*, fd_set*, uint32_t) override { return 0; }

private:
    std::string m_folder;
    std::string m_file;
};

int32_t IgnoreHostPacket(HostPacket*, int32_t)
{
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzInstance* instance = [] {
        ipPlugin::SetHostCallback(&IgnoreHostPacket);
        return new FuzzInstance;
    }();
    fuzzing::FuzzInput in(data, size);
    const uint8_t kind = in.Byte();
    const uint8_t slot = in.Byte();
    const std::string document = in.Rest();

    ManagerSeams seams;
    seams.instance = instance;
    seams.steadyNow = [] { return int64_t(1000) * 1000000000; };
    seams.sleepMs = [](uint32_t) {};
    ipManager manager(seams);
    const int id = (kind & 1) ? 2 : 1;
    const uint32_t address = (kind & 2) ? (uint32_t(slot) << 8) : 0x350000;
    if (manager.PostHostMessage(id, document.data(), static_cast<uint32_t>(document.size()), address))
        manager.processmsgs();
    // The same document once more, against the devices it made.
    if (manager.PostHostMessage(id, document.data(), static_cast<uint32_t>(document.size()), address))
        manager.processmsgs();
    return 0;
}
