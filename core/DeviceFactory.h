#pragma once
// The seam through which the plug-in instance creates device controllers. The plug-in installs
// the real factory when it is loaded; tests install their own.

class ipDevice;

namespace ipPlugin {

typedef ipDevice* (*DeviceFactory)(int number);

// Installs the factory used by the instance's CreateDevice; returns the one it replaces.
DeviceFactory SetDeviceFactory(DeviceFactory factory);

} // namespace ipPlugin
