// The endpoint volume of a sink or source: the highest channel's level as the master level (a new
// level scales every channel, keeping the balance) and the mute switch, read from the server at
// each call.
#include <algorithm>
#include <cmath>
#include <string>

#include "platform/audio/pulse_world.h"

namespace korvane::audio::pulse {
namespace {

class EndpointVolume final : public EndpointPart<IAudioEndpointVolume> {
 public:
  using EndpointPart::EndpointPart;
  bool answers(REFIID iid) const override { return iid == IID_IAudioEndpointVolume; }
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    std::shared_ptr<Connection> conn;
    DeviceEntry d;
    if (const HRESULT hr = lookup(conn, d); FAILED(hr)) return hr;
    double v =
        d.volume.channels ? static_cast<double>(pa_cvolume_max(&d.volume)) / PA_VOLUME_NORM : 0.0;
    *level = static_cast<float>(std::clamp(v, 0.0, 1.0));
    return S_OK;
  }
  HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID) override {
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;  // NaN too
    std::shared_ptr<Connection> conn;
    DeviceEntry d;
    if (const HRESULT hr = lookup(conn, d); FAILED(hr)) return hr;
    auto v = static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));
    pa_cvolume cv = d.volume;
    if (cv.channels == 0 || pa_cvolume_max(&cv) == PA_VOLUME_MUTED)
      pa_cvolume_set(&cv, d.spec.channels ? d.spec.channels : 2, v);
    else
      pa_cvolume_scale(&cv, v);  // keeps the balance between channels
    if (!conn->setVolume(sink_, name_, cv)) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
  }
  HRESULT GetMute(BOOL* muted) override {
    if (!muted) return E_POINTER;
    std::shared_ptr<Connection> conn;
    DeviceEntry d;
    if (const HRESULT hr = lookup(conn, d); FAILED(hr)) return hr;
    *muted = d.muted ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT SetMute(BOOL muted, LPCGUID) override {
    auto conn = world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (!conn->setMute(sink_, name_, muted != FALSE)) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
  }
};

}  // namespace

IAudioEndpointVolume* newEndpointVolume(std::shared_ptr<World> world, bool sink, std::string name) {
  return new EndpointVolume(std::move(world), sink, std::move(name));
}

}  // namespace korvane::audio::pulse
