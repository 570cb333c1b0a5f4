// The endpoint volume of a simulated device: its master level and mute, kept by the world.
#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

namespace {

class EndpointVolume final : public Object<IAudioEndpointVolume> {
 public:
  EndpointVolume(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    return read("GetMasterVolumeLevelScalar", level, [](const Device& d) { return d.volume; });
  }
  HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID) override {
    return onDevice("SetMasterVolumeLevelScalar", [level](Device& d) {
      if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
      d.volume = level;
      return S_OK;
    });
  }
  HRESULT GetMute(BOOL* muted) override {
    return read("GetMute", muted, [](const Device& d) { return d.muted ? TRUE : FALSE; });
  }
  HRESULT SetMute(BOOL muted, LPCGUID) override {
    return onDevice("SetMute", [muted](Device& d) {
      d.muted = muted != FALSE;
      return S_OK;
    });
  }

 protected:
  bool answers(REFIID iid) const override { return iid == IID_IAudioEndpointVolume; }

 private:
  // Runs the call on the device with the world locked, unless the device is gone or a scripted
  // fault answers instead.
  template <class Call>
  HRESULT onDevice(const char* name, Call call) {
    std::lock_guard lock(world().mutex);
    Device& d = *world().devices[static_cast<std::size_t>(device)];
    if (d.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (const HRESULT hr = takeFault(d.faults, name); FAILED(hr)) return hr;
    return call(d);
  }
  template <class Value, class Get>
  HRESULT read(const char* name, Value* value, Get get) {
    if (!value) return E_POINTER;
    return onDevice(name, [value, get](Device& d) {
      *value = get(d);
      return S_OK;
    });
  }
  int device;
};

}  // namespace

IAudioEndpointVolume* newEndpointVolume(std::shared_ptr<World> world, int device) {
  return new EndpointVolume(std::move(world), device);
}

}  // namespace korvane::audio::sim
