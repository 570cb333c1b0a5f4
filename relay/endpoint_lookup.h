#pragma once
// The relay's endpoint helpers beyond the shared lookup: the Windows-default tests and the master
// volume of an output.
#include <string>

#include "audio-common/endpoints.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/endpoint_volume.h"

namespace korvane::relay {

// The first listed endpoint of the flow that is the console default.
bool findDefaultEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                         audio::DeviceInfo& result);
// Whether the render endpoint with this id is the default for any of the console, multimedia and
// communications roles.
bool isDefaultOutput(IMMDeviceEnumerator* enumerator, const std::wstring& id);

// The answer of the volume methods.
struct VolumeState {
  std::wstring device;  // friendly name of the endpoint used
  float level = 0.0f;   // master volume scalar 0..1
  bool muted = false;
};

// The output's volume control: the default output for an empty name, else the render endpoint the
// name finds, held in volume (emptied first). On failure the error text (when given) says why.
bool openEndpointVolume(IMMDeviceEnumerator* enumerator, const std::wstring& name,
                        audio::Held<IAudioEndpointVolume>& volume, std::wstring& deviceName,
                        std::wstring* error = nullptr);
bool getEndpointVolume(IMMDeviceEnumerator* enumerator, const std::wstring& name,
                       VolumeState& state, std::wstring* error = nullptr);
// Sets the level (passed on unchanged: range checks are the caller's) and, for mute 0 or above,
// the mute (0 unmutes, other values mute); then reads both back into state. Only a refused level
// fails: a value the control does not read back is answered as it was set.
bool setEndpointVolume(IMMDeviceEnumerator* enumerator, const std::wstring& name, float level,
                       int mute, VolumeState& state, std::wstring* error = nullptr);

}  // namespace korvane::relay
