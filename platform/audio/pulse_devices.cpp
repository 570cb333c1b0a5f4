// Endpoints on the sound server: the enumerator (lists, defaults, lookup by id, notification
// clients), the devices with their activations and property stores, and device collections.
#include <string>
#include <vector>

#include "platform/audio/pulse_world.h"
#include "platform/base/text_convert.h"

namespace korvane::audio::pulse {
namespace {

class PropertyStore final : public Object<IPropertyStore> {
 public:
  PropertyStore(std::shared_ptr<World> w, std::wstring name)
      : Object(std::move(w)), name_(std::move(name)) {}
  bool answers(REFIID iid) const override { return iid == IID_IPropertyStore; }
  HRESULT GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (index != 0) return E_INVALIDARG;
    *key = PKEY_Device_FriendlyName;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    PropVariantInit(value);
    if (key == PKEY_Device_FriendlyName) {
      value->pwszVal = taskText(name_);
      if (!value->pwszVal) return E_OUTOFMEMORY;
      value->vt = VT_LPWSTR;
    }
    return S_OK;  // other keys (effect settings) are not kept by the server: empty
  }

 private:
  std::wstring name_;
};

class Device final : public Object<IMMDevice> {
 public:
  Device(std::shared_ptr<World> w, DeviceEntry d, bool sink)
      : Object(std::move(w)), d_(std::move(d)), sink_(sink) {}
  bool answers(REFIID iid) const override { return iid == IID_IMMDevice; }
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto conn = world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    DeviceEntry now;
    if (!lookupEndpoint(*conn, sink_, d_.name, now)) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (iid == IID_IAudioClient) {
      *object = newEndpointClient(worldPtr(), now, sink_);
      return S_OK;
    }
    if (iid == IID_IAudioEndpointVolume) {
      *object = newEndpointVolume(worldPtr(), sink_, d_.name);
      return S_OK;
    }
    if (iid == IID_IAudioSessionManager2) {
      *object = newSessionManager(worldPtr(), sink_, d_.name);
      return S_OK;
    }
    return E_NOINTERFACE;  // IAudioClient2 among them: no RAW mode
  }
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = new PropertyStore(worldPtr(), toWide(d_.description));
    return S_OK;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = taskText(toWide(endpointId(sink_, d_.name)));
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    auto conn = world().connection();
    DeviceEntry now;
    *state = conn && lookupEndpoint(*conn, sink_, d_.name, now) ? DEVICE_STATE_ACTIVE
                                                                : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  DeviceEntry d_;
  bool sink_;
};

class DeviceCollection final : public Object<IMMDeviceCollection> {
 public:
  DeviceCollection(std::shared_ptr<World> w, std::vector<DeviceEntry> list, bool sink)
      : Object(std::move(w)), list_(std::move(list)), sink_(sink) {}
  HRESULT GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(list_.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (index >= list_.size()) return E_INVALIDARG;
    *device = new Device(worldPtr(), list_[index], sink_);
    return S_OK;
  }

 private:
  std::vector<DeviceEntry> list_;
  bool sink_;
};

class Enumerator final : public Object<IMMDeviceEnumerator> {
 public:
  using Object::Object;
  bool answers(REFIID iid) const override { return iid == IID_IMMDeviceEnumerator; }
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                             IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;  // eAll is not needed here
    std::vector<DeviceEntry> list;
    if (stateMask & DEVICE_STATE_ACTIVE) {
      auto conn = world().connection();
      if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
      if (!listEndpoints(*conn, flow == eRender, list)) return E_FAIL;
    }
    *devices = new DeviceCollection(worldPtr(), std::move(list), flow == eRender);
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;
    auto conn = world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    ServerInfo info;
    if (!conn->serverInfo(info)) return E_FAIL;
    const bool sink = flow == eRender;
    const std::string& name = sink ? info.defaultSink : info.defaultSource;
    DeviceEntry d;
    // A monitor as the default source is not a capture endpoint: no default then.
    if (name.empty() || !lookupEndpoint(*conn, sink, name, d)) return E_NOTFOUND;
    *device = new Device(worldPtr(), d, sink);
    return S_OK;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (!id) return E_POINTER;
    bool sink = false;
    std::string name;
    if (!parseEndpointId(toUtf8(id), sink, name)) return E_NOTFOUND;
    auto conn = world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    DeviceEntry d;
    if (!lookupEndpoint(*conn, sink, name, d)) return E_NOTFOUND;
    *device = new Device(worldPtr(), d, sink);
    return S_OK;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    world().registerClient(client);
    return S_OK;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    return world().unregisterClient(client) ? S_OK : E_NOTFOUND;
  }
};

}  // namespace

IMMDeviceEnumerator* newEnumerator(std::shared_ptr<World> world) {
  return new Enumerator(std::move(world));
}

}  // namespace korvane::audio::pulse
