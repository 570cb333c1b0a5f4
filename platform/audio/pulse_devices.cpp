// Endpoints on the sound server: the enumerator (lists, defaults, lookup by id, notification
// clients) and the devices with their activations and property stores.
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pulse_world.h"
#include "platform/base/text_convert.h"

namespace korvane::audio::pulse {
namespace {

// Keeps the entry it was built from, but relies on it just for the name and description. Activate
// and GetState look the name up on the server again, so a device that went away after enumeration
// is noticed at the call. The shared World keeps an endpoint usable after its enumerator is
// released.
class Endpoint final : public Object<IMMDevice> {
 public:
  Endpoint(std::shared_ptr<World> w, DeviceEntry d, bool sink)
      : Object(std::move(w)), d_(std::move(d)), sink_(sink) {}
  bool answers(REFIID iid) const override { return iid == IID_IMMDevice; }
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto conn = world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    DeviceEntry now;
    // The stream client is built from this fresh entry, not from d_, so it gets the sample spec
    // and channel map the device has now.
    if (!lookupEndpoint(*conn, sink_, d_.name, now)) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (iid == IID_IAudioClient) {
      *object = world().newStreamClient(now, sink_);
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
  // Needs no connection: the name is the description from enumeration time, even if the device has
  // since gone.
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    // Effect settings are not kept by the server: only the name.
    *store = new PropertyStore<World>(
        worldPtr(), {{PKEY_Device_FriendlyName, platform::toWide(d_.description), std::nullopt}});
    return S_OK;
  }
  // Direction and name both go into the id, because endpointById has nothing else to tell a sink
  // from a source.
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = taskText(platform::toWide(endpointId(sink_, d_.name)));
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  // A lost connection is not an error here: it reads as not present, with S_OK, just like a device
  // the lookup doesn't find.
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

class Enumerator final : public EnumeratorBase<World> {
 public:
  using EnumeratorBase::EnumeratorBase;

 protected:
  HRESULT endpoints(EDataFlow flow, DWORD stateMask, std::vector<Held<IMMDevice>>& list) override {
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;  // eAll is not needed here
    // Listed devices all count as active, so a mask without that bit, such as
    // DEVICE_STATE_UNPLUGGED alone, succeeds with nothing added and without asking the server.
    if (stateMask & DEVICE_STATE_ACTIVE) {
      auto conn = world().connection();
      if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
      std::vector<DeviceEntry> entries;
      if (!listEndpoints(*conn, flow == eRender, entries)) return E_FAIL;
      for (DeviceEntry& d : entries)
        list.emplace_back(new Endpoint(worldPtr(), d, flow == eRender));
    }
    return S_OK;
  }
  // The role is ignored: the server names one default per direction, so console and communications
  // callers get the same device.
  HRESULT defaultEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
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
    *device = new Endpoint(worldPtr(), d, sink);
    return S_OK;
  }
  HRESULT endpointById(LPCWSTR id, IMMDevice** device) override {
    if (!id) return E_POINTER;
    bool sink = false;
    std::string name;
    // Parsed before the connection is fetched, so a malformed id gives E_NOTFOUND even while the
    // server is down.
    if (!parseEndpointId(platform::toUtf8(id), sink, name)) return E_NOTFOUND;
    auto conn = world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    DeviceEntry d;
    if (!lookupEndpoint(*conn, sink, name, d)) return E_NOTFOUND;
    *device = new Endpoint(worldPtr(), d, sink);
    return S_OK;
  }
};

}  // namespace

IMMDeviceEnumerator* newEnumerator(std::shared_ptr<World> world) {
  return new Enumerator(std::move(world));
}

}  // namespace korvane::audio::pulse
