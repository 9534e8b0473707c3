#pragma once
// The analytic-event lookups the alert stream and the inputs use, from the device protocols' table.

#include "device/AlertParser.h"

AnalyticEventNames DeviceAnalyticEventNames();
