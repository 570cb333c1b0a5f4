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

// The item at index with one more reference, or E_INVALIDARG past the end.
template <class Item, class Out>
HRESULT itemAt(const std::vector<Held<Item>>& items, std::size_t index, Out** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index >= items.size()) return E_INVALIDARG;
  Item* item = items[index].get();
  item->AddRef();
  *out = item;
  return S_OK;
}

template <class World>
class DeviceCollection final : public Object<IMMDeviceCollection, World> {
 public:
  DeviceCollection(std::shared_ptr<World> world, std::vector<Held<IMMDevice>> devices)
      : Object<IMMDeviceCollection, World>(std::move(world)), devices_(std::move(devices)) {}
  HRESULT GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(devices_.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override { return itemAt(devices_, index, device); }

 private:
  std::vector<Held<IMMDevice>> devices_;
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
class SessionEnumerator final : public Object<IAudioSessionEnumerator, World> {
 public:
  SessionEnumerator(std::shared_ptr<World> world, std::vector<Held<IAudioSessionControl>> sessions)
      : Object<IAudioSessionEnumerator, World>(std::move(world)), sessions_(std::move(sessions)) {}
  HRESULT GetCount(int* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<int>(sessions_.size());
    return S_OK;
  }
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    const std::size_t at = index < 0 ? sessions_.size() : static_cast<std::size_t>(index);
    return itemAt(sessions_, at, session);
  }

 private:
  std::vector<Held<IAudioSessionControl>> sessions_;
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

}  // namespace korvane::audio
