#pragma once
// The device notification callback of both long-running modes: every change of the endpoints
// that could affect the route raises devicesChanged, which the running engine takes once a second.
#include <atomic>

#include "platform/audio/device_enumerator.h"

namespace korvane::relay {

class DeviceWatcher final : public IMMNotificationClient {
 public:
  DeviceWatcher() = default;
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;
  ~DeviceWatcher() = default;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  // Counts down only: the watcher lives in its mode function's frame.
  ULONG Release() override;

  HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
  HRESULT OnDeviceAdded(LPCWSTR deviceId) override;
  HRESULT OnDeviceRemoved(LPCWSTR deviceId) override;
  // Only a change of the console role's default counts (for either data flow).
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) override;
  HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace korvane::relay
