// The plug-in assembles the layers: here the core learns which device controller to create.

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
