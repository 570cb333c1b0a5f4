#include "relay/device_watcher.h"

#include "platform/audio/result_codes.h"
#include "relay/service_status.h"

namespace korvane::relay {

HRESULT DeviceWatcher::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IMMNotificationClient) {
    *object = static_cast<IMMNotificationClient*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG DeviceWatcher::AddRef() { return refs_.fetch_add(1) + 1; }

ULONG DeviceWatcher::Release() { return refs_.fetch_sub(1) - 1; }

HRESULT DeviceWatcher::OnDeviceStateChanged(LPCWSTR, DWORD) {
  devicesChanged.store(true);
  return S_OK;
}

HRESULT DeviceWatcher::OnDeviceAdded(LPCWSTR) {
  devicesChanged.store(true);
  return S_OK;
}

HRESULT DeviceWatcher::OnDeviceRemoved(LPCWSTR) {
  devicesChanged.store(true);
  return S_OK;
}

HRESULT DeviceWatcher::OnDefaultDeviceChanged(EDataFlow, ERole role, LPCWSTR) {
  if (role == eConsole) devicesChanged.store(true);
  return S_OK;
}

HRESULT DeviceWatcher::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }

}  // namespace korvane::relay
