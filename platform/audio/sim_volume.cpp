// The endpoint volume of a simulated device: its master level and mute, kept by the world.
#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

namespace {

class EndpointVolume final : public Object<IAudioEndpointVolume> {
 public:
  EndpointVolume(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    std::lock_guard lock(world().mutex);
    if (!level) return E_POINTER;
    Device& d = dev();
    if (const HRESULT hr = usable(d, "GetMasterVolumeLevelScalar"); FAILED(hr)) return hr;
    *level = d.volume;
    return S_OK;
  }
  HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID) override {
    std::lock_guard lock(world().mutex);
    Device& d = dev();
    if (const HRESULT hr = usable(d, "SetMasterVolumeLevelScalar"); FAILED(hr)) return hr;
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    d.volume = level;
    return S_OK;
  }
  HRESULT GetMute(BOOL* muted) override {
    std::lock_guard lock(world().mutex);
    if (!muted) return E_POINTER;
    Device& d = dev();
    if (const HRESULT hr = usable(d, "GetMute"); FAILED(hr)) return hr;
    *muted = d.muted ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT SetMute(BOOL muted, LPCGUID) override {
    std::lock_guard lock(world().mutex);
    Device& d = dev();
    if (const HRESULT hr = usable(d, "SetMute"); FAILED(hr)) return hr;
    d.muted = muted != FALSE;
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) const override { return iid == IID_IAudioEndpointVolume; }

 private:
  Device& dev() { return *world().devices[static_cast<std::size_t>(device)]; }
  static HRESULT usable(Device& d, const char* call) {
    if (d.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    return takeFault(d.faults, call);
  }
  int device;
};

}  // namespace

IAudioEndpointVolume* newEndpointVolume(std::shared_ptr<World> world, int device) {
  return new EndpointVolume(std::move(world), device);
}

}  // namespace korvane::audio::sim
