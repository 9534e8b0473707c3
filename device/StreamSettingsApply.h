#pragma once
// The host's StreamSettings of one stream against the input's model: what the model takes over and
// which streaming-channel parameters the device must be sent for it.

#include "device/StreamSettings.h"
#include "device/protocol/HikProtocol.h"

#include <cstdint>

class TiXmlElement;

// The value held within the closed range between the bounds, whichever of them is the larger.
uint32_t ClampRange(uint32_t value, uint32_t a, uint32_t b);

// Updates the model from the host's element; adds the device parameters that must change to the list
// (none while the device is starting). force lists every value of the selected mode. sendNeeded is
// true when a pair was listed. True when the model changed. A malformed range in the element throws
// before the model is touched.
bool ApplyStreamSettings(HikvisionStreamSettings& settings, hik::NameValueList& parameters, const TiXmlElement* element,
                         bool starting, bool force, bool& sendNeeded);
