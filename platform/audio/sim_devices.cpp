// Endpoints of the simulated world: the enumerator (lists, defaults, lookup by id, notification
// clients) and the devices with their activations and property stores.
#include <optional>
#include <vector>

#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

namespace {

// Hands out devices of the simulated world as COM endpoints and answers activations and property
// reads from each device's setup. The enumerator picks a device under the world mutex and wraps
// its index in an Endpoint. The endpoint keeps that index and looks the device up again on each
// call that needs it, so two endpoints for one index share state, scripted faults and clients.
// Calls that touch a device hold the world mutex while they do so.
class Endpoint final : public Object<IMMDevice> {
 public:
  Endpoint(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(world().mutex);
    Device& d = *world().devices[static_cast<std::size_t>(device)];
    // The state check comes before the fault lookup, so an activation on an inactive device does
    // not consult the scripted "Activate" faults.
    if (d.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (const HRESULT hr = takeFault(d.faults, "Activate"); FAILED(hr)) return hr;
    if (iid == IID_IAudioClient || iid == IID_IAudioClient2) {
      if (FAILED(d.setup.activateClient)) return d.setup.activateClient;
      // A device without raw support still activates as IAudioClient; just the IAudioClient2
      // request is refused.
      if (iid == IID_IAudioClient2 && !d.setup.raw) return E_NOINTERFACE;
      auto* client = new AudioClient(worldPtr(), &d);
      // Both lists are filled under the one lock, so a thread holding the mutex finds the client
      // in both or in neither.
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
    // Filled under the lock from the setup, then moved into the store once the lock is released.
    std::vector<PropertyEntry> entries;
    {
      std::lock_guard lock(world().mutex);
      Device& d = *world().devices[static_cast<std::size_t>(device)];
      if (FAILED(d.setup.propertyStore)) return d.setup.propertyStore;
      if (const HRESULT hr = takeFault(d.faults, "OpenPropertyStore"); FAILED(hr)) return hr;
      // A name or effects setting the setup leaves out reads as empty.
      entries.push_back({PKEY_Device_FriendlyName, d.setup.name, std::nullopt});
      entries.push_back({PKEY_AudioEndpoint_Disable_SysFx, std::nullopt, d.setup.disableSysFx});
    }
    *store = new PropertyStore<World>(worldPtr(), std::move(entries));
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
  // Index into world().devices, used without a range check, so it must come from an existing
  // device.
  int device;
};

class Enumerator final : public EnumeratorBase<World> {
 public:
  using EnumeratorBase::EnumeratorBase;

 protected:
  // Appends the matches to list. A zero stateMask matches no device and still returns S_OK; a mask
  // of active (1) skips an unplugged device (8), since 8 & 1 is 0.
  HRESULT endpoints(EDataFlow flow, DWORD stateMask, std::vector<Held<IMMDevice>>& list) override {
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    {
      std::lock_guard lock(world().mutex);
      for (const auto& d : world().devices)
        if ((flow == eAll || d->setup.flow == flow) && (d->state & stateMask))
          list.emplace_back(new Endpoint(worldPtr(), d->index));
    }
    return S_OK;
  }
  HRESULT defaultEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    // Flow and role index the defaults table below, so eAll is refused here.
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications)
      return E_INVALIDARG;
    int index;
    {
      std::lock_guard lock(world().mutex);
      index = world().defaults[flow][role];
      // A negative index means no default is set; testing it first keeps it from reaching the cast
      // and the device lookup.
      if (index < 0 ||
          world().devices[static_cast<std::size_t>(index)]->state != DEVICE_STATE_ACTIVE)
        return E_NOTFOUND;
    }
    *device = new Endpoint(worldPtr(), index);
    return S_OK;
  }
  // Ignores the device state, so an unplugged device is still found by id, and its Activate then
  // fails.
  HRESULT endpointById(LPCWSTR id, IMMDevice** device) override {
    int index;
    {
      std::lock_guard lock(world().mutex);
      Device* d = world().deviceById(id);
      if (!d) return E_NOTFOUND;
      if (const HRESULT hr = takeFault(d->faults, "GetDevice"); FAILED(hr)) return hr;
      index = d->index;
    }
    *device = new Endpoint(worldPtr(), index);
    return S_OK;
  }
};

}  // namespace

IMMDeviceEnumerator* newEnumerator(std::shared_ptr<World> world) {
  return new Enumerator(std::move(world));
}

}  // namespace korvane::audio::sim
