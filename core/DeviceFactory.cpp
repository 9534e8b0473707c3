// Linked only into the plug-in: the one place that names the device controller.

#include "core/DeviceFactory.h"

#include "core/ipDevice.h"

namespace {

ipDevice* CreateDeviceController(int number)
{
    // The device controller (CDevice) is not part of the build yet: no device can be made,
    // and the manager skips the Device element. Replace with `new CDevice(number)`.
    return nullptr;
}

struct InstallFactory {
    InstallFactory() { ipPlugin::SetDeviceFactory(&CreateDeviceController); }
} installFactory;

} // namespace
