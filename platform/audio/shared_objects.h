#pragma once
// The objects that both back ends hand out alike: property stores, device collections, session
// controls and their enumerators, activation operations, and the list of registered notification
// clients. Each back end instantiates them on its own World (see com_object.h).
//
// Collections and enumerators hold their items from the start and hand out one more reference at
// each call; a property store holds a copy of its values.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_sessions.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/com_object.h"
#include "platform/audio/device_enumerator.h"
#include "platform/audio/process_loopback.h"

namespace korvane::audio {

// One value of a property store: a text, a number, or neither (the key is listed, its value is
// empty).
struct PropertyEntry {
  PROPERTYKEY key;
  std::optional<std::wstring> text;  // VT_LPWSTR
  std::optional<DWORD> number;       // VT_UI4
};

template <class World>
class PropertyStore final : public Object<IPropertyStore, World> {
 public:
  PropertyStore(std::shared_ptr<World> world, std::vector<PropertyEntry> entries)
      : Object<IPropertyStore, World>(std::move(world)), entries_(std::move(entries)) {}
  HRESULT GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<DWORD>(entries_.size());
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (index >= entries_.size()) return E_INVALIDARG;
    *key = entries_[index].key;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    PropVariantInit(value);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&key](const PropertyEntry& e) { return e.key == key; });
    if (it == entries_.end()) return S_OK;  // not kept here: empty
    if (it->text) {
      value->pwszVal = taskText(*it->text);
      if (!value->pwszVal) return E_OUTOFMEMORY;
      value->vt = VT_LPWSTR;
    } else if (it->number) {
      value->vt = VT_UI4;
      value->ulVal = *it->number;
    }
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) const override { return iid == IID_IPropertyStore; }

 private:
  std::vector<PropertyEntry> entries_;
};

// A list of objects that hands out one more reference to an item at each call.
template <class Interface, class Item, class World>
class ItemList : public Object<Interface, World> {
 public:
  ItemList(std::shared_ptr<World> world, std::vector<Held<Item>> items)
      : Object<Interface, World>(std::move(world)), items_(std::move(items)) {}

 protected:
  template <class Count>
  HRESULT count(Count* count) const {
    if (!count) return E_POINTER;
    *count = static_cast<Count>(items_.size());
    return S_OK;
  }
  // E_INVALIDARG past the end.
  template <class Out>
  HRESULT at(std::size_t index, Out** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index >= items_.size()) return E_INVALIDARG;
    items_[index]->AddRef();
    *out = items_[index].get();
    return S_OK;
  }

 private:
  std::vector<Held<Item>> items_;
};

template <class World>
class DeviceCollection final : public ItemList<IMMDeviceCollection, IMMDevice, World> {
 public:
  using ItemList<IMMDeviceCollection, IMMDevice, World>::ItemList;
  HRESULT GetCount(UINT* count) override { return this->count(count); }
  HRESULT Item(UINT index, IMMDevice** device) override { return this->at(index, device); }
};

// A session as the session enumerator lists it: its process and state. IAudioSessionControl2
// is answered where the session has one.
template <class World>
class SessionControl final : public Object<IAudioSessionControl2, World> {
 public:
  SessionControl(std::shared_ptr<World> world, DWORD pid, AudioSessionState state,
                 bool control2 = true)
      : Object<IAudioSessionControl2, World>(std::move(world)),
        pid_(pid),
        state_(state),
        control2_(control2) {}
  HRESULT GetState(AudioSessionState* state) override {
    if (!state) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  HRESULT GetProcessId(DWORD* pid) override {
    if (!pid) return E_POINTER;
    *pid = pid_;
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) const override {
    return iid == IID_IAudioSessionControl || (control2_ && iid == IID_IAudioSessionControl2);
  }

 private:
  DWORD pid_;
  AudioSessionState state_;
  bool control2_;
};

template <class World>
class SessionEnumerator final
    : public ItemList<IAudioSessionEnumerator, IAudioSessionControl, World> {
 public:
  using ItemList<IAudioSessionEnumerator, IAudioSessionControl, World>::ItemList;
  HRESULT GetCount(int* count) override { return this->count(count); }
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    return this->at(index < 0 ? ~std::size_t{0} : static_cast<std::size_t>(index), session);
  }
};

// The sessions of a list of (process, state, has IAudioSessionControl2) entries, in order.
struct SessionEntry {
  DWORD pid;
  AudioSessionState state;
  bool control2 = true;
};
template <class World>
IAudioSessionEnumerator* newSessionEnumerator(const std::shared_ptr<World>& world,
                                              const std::vector<SessionEntry>& entries) {
  std::vector<Held<IAudioSessionControl>> sessions;
  for (const SessionEntry& e : entries)
    sessions.emplace_back(new SessionControl<World>(world, e.pid, e.state, e.control2));
  return new SessionEnumerator<World>(world, std::move(sessions));
}

// The outcome of an asynchronous activation: its result and, on success, the activated object
// (the operation holds the reference it is given).
template <class World>
class ActivateOperation final : public Object<IActivateAudioInterfaceAsyncOperation, World> {
 public:
  ActivateOperation(std::shared_ptr<World> world, HRESULT result, IUnknown* activated)
      : Object<IActivateAudioInterfaceAsyncOperation, World>(std::move(world)),
        result_(result),
        activated_(activated) {}
  HRESULT GetActivateResult(HRESULT* result, IUnknown** activated) override {
    if (!result || !activated) return E_POINTER;
    *result = result_;
    *activated = nullptr;
    if (SUCCEEDED(result_) && activated_) {
      activated_->AddRef();
      *activated = activated_.get();
    }
    return S_OK;
  }

 private:
  HRESULT result_;
  Held<IUnknown> activated_;
};

// A service of an audio client (its render, capture or clock interface): it holds a reference to
// its owner, the client, for as long as it lives.
template <class Interface, const IID& ServiceIid, class World, class Owner>
class Service : public Object<Interface, World> {
 public:
  Service(std::shared_ptr<World> world, Owner* owner)
      : Object<Interface, World>(std::move(world)), owner_(Held<Owner>::copyOf(owner)) {}

 protected:
  bool answers(REFIID iid) const override { return iid == ServiceIid; }
  Owner* owner() const { return owner_.get(); }

 private:
  Held<Owner> owner_;
};

// Checks an activation request for process loopback: the device path, the interface (an audio
// client) and the parameters. S_OK with the loopback's target and mode, else the code that
// ActivateAudioInterfaceAsync answers.
HRESULT readProcessLoopbackRequest(LPCWSTR path, REFIID iid, const PROPVARIANT* params,
                                   IActivateAudioInterfaceCompletionHandler* handler,
                                   AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS& request);

// The notification clients registered on a back end's enumerators; each holds one reference
// while registered. Safe to use from any thread.
class NotificationClients {
 public:
  NotificationClients() = default;
  NotificationClients(const NotificationClients&) = delete;
  NotificationClients& operator=(const NotificationClients&) = delete;
  ~NotificationClients() { clear(); }

  void add(IMMNotificationClient* client);
  // False when the client is not registered.
  bool remove(IMMNotificationClient* client);
  // The registered clients, each with a reference of its own, to call without the list's lock.
  std::vector<Held<IMMNotificationClient>> snapshot() const;
  // Lets every client go.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Held<IMMNotificationClient>> clients_;
};

// The part of a device enumerator that both back ends share: its notification clients, kept by
// the world (World::notificationClients).
//
// The back end lists, finds and picks the endpoints (endpoints, defaultEndpoint, endpointById);
// the pointer checks and the collection are done here.
template <class World>
class EnumeratorBase : public Object<IMMDeviceEnumerator, World> {
 public:
  using Object<IMMDeviceEnumerator, World>::Object;
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) final {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    std::vector<Held<IMMDevice>> list;
    if (const HRESULT hr = endpoints(flow, stateMask, list); FAILED(hr)) return hr;
    *devices = new DeviceCollection<World>(this->worldPtr(), std::move(list));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) final {
    if (!device) return E_POINTER;
    *device = nullptr;
    return defaultEndpoint(flow, role, device);
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) final {
    if (!device) return E_POINTER;
    *device = nullptr;
    return endpointById(id, device);
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    this->world().notificationClients.add(client);
    return S_OK;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    return this->world().notificationClients.remove(client) ? S_OK : E_NOTFOUND;
  }

 protected:
  bool answers(REFIID iid) const override { return iid == IID_IMMDeviceEnumerator; }
  // The endpoints of the flow whose state is in the mask, in a stable order.
  virtual HRESULT endpoints(EDataFlow flow, DWORD stateMask,
                            std::vector<Held<IMMDevice>>& list) = 0;
  // *device is null on entry.
  virtual HRESULT defaultEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
  virtual HRESULT endpointById(LPCWSTR id, IMMDevice** device) = 0;
};

}  // namespace korvane::audio
