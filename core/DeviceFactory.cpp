// Linked only into the plug-in: the one place that names the device controller.

#include "core/DeviceFactory.h"

#include "core/ipDevice.h"
#include "device/CDevice.h"

namespace {

ipDevice* CreateDeviceController(int number)
{
    return new CDevice(number);
}

struct InstallFactory {
    InstallFactory() { ipPlugin::SetDeviceFactory(&CreateDeviceController); }
} installFactory;

} // namespace
