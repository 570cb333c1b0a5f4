#pragma once
// Audio endpoints by name: listing the active endpoints of a data flow and finding one from a
// name the user typed. Shared by the relay and the stream tap; the texts are shown to users.
#include <string>
#include <vector>

#include "platform/audio/device_enumerator.h"

namespace korvane::audio {

// One active endpoint.
struct DeviceInfo {
  std::wstring id;         // as IMMDevice::GetId gives it
  std::wstring name;       // friendly name, "?" when unreadable
  bool capture = false;    // listed for the capture flow
  bool isDefault = false;  // the default endpoint of its flow for the console role
};

// Releases the interface in the slot, if any, and empties the slot.
template <class T>
void releaseCom(T** slot) {
  if (slot && *slot) {
    (*slot)->Release();
    *slot = nullptr;
  }
}
// The same, answering the (now empty) slot.
template <class T>
T*& releaseCom(T*& slot) {
  if (slot) {
    slot->Release();
    slot = nullptr;
  }
  return slot;
}

// The endpoint's friendly name, or "?" when its properties cannot be read.
std::wstring readFriendlyName(IMMDevice* device);

// The active endpoints of a flow (eRender or eCapture) in the system's order; empty when they
// cannot be enumerated.
std::vector<DeviceInfo> listEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow);

// The active endpoint of the flow whose name equals the text, ignoring the case of A-Z only (the
// first such in list order), else the only one whose name contains it. On failure, and when error
// is given, it explains: "no active render device matches \"TEXT\"" (capture for the capture flow)
// or "\"TEXT\" matches several devices; be more specific".
bool findEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, const std::wstring& name,
                  DeviceInfo& result, std::wstring* error = nullptr);

}  // namespace korvane::audio
