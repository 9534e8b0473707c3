/*
 * Gives the host its one plug-in object, which creates devices, describes resold brands and waits
 * on sockets. CreateDevice goes through a factory pointer that SetDeviceFactory must have
 * installed first; until then it yields no device. The brand getters share one bounds-checked
 * table lookup. OnOpen settles which certificate authorities HTTPS uses, and ipManager::Open calls
 * it before it loads the configuration that creates devices.
 */
#include "core/HikVisionInstance.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/DeviceFactory.h"
#include "core/PluginSettings.h"
#include "core/ipPlugin.h"

namespace {

// Atomic, so one thread may install a factory while another creates a device without a data race.
std::atomic<ipPlugin::DeviceFactory> deviceFactory{nullptr};

// Brands under which devices of this family are also sold. The texts name no real company;
// the rows' default passwords are left empty so that no credential is built in.
struct OemBrand {
    const char* description;
    const char* username;
    const char* password;
};

const OemBrand OemBrandTable[] = {
    {"OEM brand A", "admin", ""}, {"OEM brand B", "admin", ""}, {"OEM brand C", "admin", ""},
    {"OEM brand D", "", ""},      {"OEM brand E", "", ""},
};

const int kOemCount = int(sizeof OemBrandTable / sizeof OemBrandTable[0]);

// Null for an index outside 0 to 4; the getters below turn that into an empty string.
const OemBrand* OemRow(int index)
{
    return index >= 0 && index < kOemCount ? &OemBrandTable[index] : nullptr;
}

} // namespace

namespace ipPlugin {

// Returns the factory installed before, so a caller can put it back later; passing null
// uninstalls.
DeviceFactory SetDeviceFactory(DeviceFactory factory)
{
    return deviceFactory.exchange(factory);
}

} // namespace ipPlugin

ipDevice* HikVisionInstance::CreateDevice(int number)
{
    if (number < 1 || number > 256)
        return nullptr;
    // Loaded once, so the pointer tested is the pointer called even if another thread swaps it in
    // between.
    ipPlugin::DeviceFactory factory = deviceFactory.load();
    return factory ? factory(number) : nullptr;
}

const char* HikVisionInstance::GetDefaultPassword() const
{
    return GetPluginSettings().defaultDevicePassword;
}

int HikVisionInstance::Select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, uint32_t timeoutMs)
{
    // Built anew for each call, because select on Linux overwrites it with the time left.
    timeval timeout = SelectTimeout(timeoutMs);
    return select(count, readSet, writeSet, errorSet, &timeout);
}

int HikVisionInstance::GetOemCount() const
{
    return kOemCount;
}

const char* HikVisionInstance::GetOemDescription(int index) const
{
    const OemBrand* row = OemRow(index);
    return row ? row->description : "";
}

const char* HikVisionInstance::GetOemUsername(int index) const
{
    const OemBrand* row = OemRow(index);
    return row ? row->username : "";
}

const char* HikVisionInstance::GetOemPassword(int index) const
{
    const OemBrand* row = OemRow(index);
    return row ? row->password : "";
}

void HikVisionInstance::OnOpen()
{
    const std::string bundle = ipcam::LocateHttpsCaFile(std::getenv(ipcam::kHttpsCaFileVariable), GetConfigFileName());
    // Stored before the readability test below, so an unreadable path is reported but stays
    // selected.
    ipcam::SetHttpsCaFile(bundle);
    if (bundle.empty())
        ipPlugin::Log(LogDetail, "HTTPS trusts the system's certificate authorities.");
    else if (::access(bundle.c_str(), R_OK) != 0)
        ipPlugin::Log(LogError, "The certificate bundle %s cannot be read: HTTPS devices are refused until it can.",
                      bundle.c_str());
    else
        ipPlugin::Log(LogDetail, "HTTPS trusts the certificate authorities in %s.", bundle.c_str());
}

ipPluginInstance* GetPluginInstance()
{
    // Constructed on the first call, once even if several threads arrive together.
    static HikVisionInstance instance;
    return &instance;
}
