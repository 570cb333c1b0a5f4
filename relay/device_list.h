#pragma once
// The --list report: every active output and input with its mix format and periods.
#include "platform/audio/device_enumerator.h"

namespace korvane::relay {

// Prints the report on standard output; answers 0.
int printDeviceList(IMMDeviceEnumerator* enumerator);

}  // namespace korvane::relay
