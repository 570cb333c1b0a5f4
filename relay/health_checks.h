#pragma once
// The self-check of the audio route: effects and loudness equalisation on the outputs the route
// uses, configured devices that are not there, and security software known to block capture.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/audio/device_enumerator.h"

namespace korvane::relay {

// Fills report with {devices, issues, avCapture} and answers it. source is the capture device
// name, or the loopback device name when sourceIsLoopback ("default" there means the default
// output); output is the headphone output name. Empty names are not looked up. Never fails: a
// value that cannot be read is left out.
nlohmann::json& runHealthChecks(nlohmann::json& report, IMMDeviceEnumerator* enumerator,
                                const std::string& source, bool sourceIsLoopback,
                                const std::string& output);

// Whether loudness equalisation is on for the render endpoint with this id, from its stored
// effect settings: 1 on, 0 off, -1 unknown.
int readLoudnessEq(const std::wstring& endpointId);

// Whether a process with this executable name runs, compared without regard to case; a trailing
// ".exe" on either side is ignored.
bool isProcessRunning(const std::wstring& exeName);

}  // namespace korvane::relay
