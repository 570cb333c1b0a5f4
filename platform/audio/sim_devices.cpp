// Endpoints of the simulated world: the enumerator (lists, defaults, lookup by id, notification
// clients), the devices with their activations and property stores, and device collections.
#include <algorithm>
#include <vector>

#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

namespace {

class PropertyStore final : public Object<IPropertyStore> {
 public:
  PropertyStore(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = 2;
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (index > 1) return E_INVALIDARG;
    *key = index == 0 ? PKEY_Device_FriendlyName : PKEY_AudioEndpoint_Disable_SysFx;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    PropVariantInit(value);
    std::lock_guard lock(world().mutex);
    const Device& d = *world().devices[static_cast<std::size_t>(device)];
    if (key == PKEY_Device_FriendlyName && d.setup.name) {
      value->vt = VT_LPWSTR;
      value->pwszVal = taskText(*d.setup.name);
    } else if (key == PKEY_AudioEndpoint_Disable_SysFx && d.setup.disableSysFx) {
      value->vt = VT_UI4;
      value->ulVal = *d.setup.disableSysFx;
    }
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) const override { return iid == IID_IPropertyStore; }

 private:
  int device;
};

// ---------------------------------------------------------------------------------------------
// Devices and the enumerator

class DeviceObject final : public Object<IMMDevice> {
 public:
  DeviceObject(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(world().mutex);
    Device& d = *world().devices[static_cast<std::size_t>(device)];
    if (d.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (const HRESULT hr = takeFault(d.faults, "Activate"); FAILED(hr)) return hr;
    if (iid == IID_IAudioClient || iid == IID_IAudioClient2) {
      if (FAILED(d.setup.activateClient)) return d.setup.activateClient;
      if (iid == IID_IAudioClient2 && !d.setup.raw) return E_NOINTERFACE;
      auto* client = new Client(worldPtr(), &d);
      d.clients.push_back(client);
      world().clients.push_back(client);
      *object = static_cast<IAudioClient*>(client);
      return S_OK;
    }
    if (iid == IID_IAudioEndpointVolume) {
      if (FAILED(d.setup.activateVolume)) return d.setup.activateVolume;
      *object = newEndpointVolume(worldPtr(), device);
      return S_OK;
    }
    if (iid == IID_IAudioSessionManager2) {
      if (d.setup.flow != eRender) return E_NOINTERFACE;
      if (FAILED(d.setup.activateSessions)) return d.setup.activateSessions;
      *object = newSessionManager(worldPtr(), device);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = nullptr;
    {
      std::lock_guard lock(world().mutex);
      Device& d = *world().devices[static_cast<std::size_t>(device)];
      if (FAILED(d.setup.propertyStore)) return d.setup.propertyStore;
      if (const HRESULT hr = takeFault(d.faults, "OpenPropertyStore"); FAILED(hr)) return hr;
    }
    *store = new PropertyStore(worldPtr(), device);
    return S_OK;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = nullptr;
    std::lock_guard lock(world().mutex);
    Device& d = *world().devices[static_cast<std::size_t>(device)];
    if (const HRESULT hr = takeFault(d.faults, "GetId"); FAILED(hr)) return hr;
    *id = taskText(d.setup.id);
    return S_OK;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    std::lock_guard lock(world().mutex);
    *state = world().devices[static_cast<std::size_t>(device)]->state;
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) const override { return iid == IID_IMMDevice; }

 private:
  int device;
};

class Collection final : public Object<IMMDeviceCollection> {
 public:
  Collection(std::shared_ptr<World> w, std::vector<int> d)
      : Object(std::move(w)), devices(std::move(d)) {}
  HRESULT GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(devices.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (index >= devices.size()) return E_INVALIDARG;
    *device = new DeviceObject(worldPtr(), devices[index]);
    return S_OK;
  }

 protected:
  bool answers(REFIID) const override { return false; }

 private:
  std::vector<int> devices;
};

class Enumerator final : public Object<IMMDeviceEnumerator> {
 public:
  explicit Enumerator(std::shared_ptr<World> w) : Object(std::move(w)) {}
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                             IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    std::vector<int> list;
    {
      std::lock_guard lock(world().mutex);
      for (const auto& d : world().devices)
        if ((flow == eAll || d->setup.flow == flow) && (d->state & stateMask))
          list.push_back(d->index);
    }
    *devices = new Collection(worldPtr(), std::move(list));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications)
      return E_INVALIDARG;
    int index;
    {
      std::lock_guard lock(world().mutex);
      index = world().defaults[flow][role];
      if (index < 0 ||
          world().devices[static_cast<std::size_t>(index)]->state != DEVICE_STATE_ACTIVE)
        return E_NOTFOUND;
    }
    *device = new DeviceObject(worldPtr(), index);
    return S_OK;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    int index;
    {
      std::lock_guard lock(world().mutex);
      Device* d = world().deviceById(id);
      if (!d) return E_NOTFOUND;
      if (const HRESULT hr = takeFault(d->faults, "GetDevice"); FAILED(hr)) return hr;
      index = d->index;
    }
    *device = new DeviceObject(worldPtr(), index);
    return S_OK;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    client->AddRef();
    std::lock_guard lock(world().mutex);
    world().notificationClients.push_back(client);
    return S_OK;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    {
      std::lock_guard lock(world().mutex);
      auto& list = world().notificationClients;
      const auto it = std::find(list.begin(), list.end(), client);
      if (it == list.end()) return E_NOTFOUND;
      list.erase(it);
    }
    client->Release();
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) const override { return iid == IID_IMMDeviceEnumerator; }
};

}  // namespace

IMMDeviceEnumerator* newEnumerator(std::shared_ptr<World> world) {
  return new Enumerator(std::move(world));
}

}  // namespace korvane::audio::sim
