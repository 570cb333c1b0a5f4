#include "relay/endpoint_lookup.h"

#include "platform/audio/com_holder.h"

namespace korvane::relay {

namespace {

void setError(std::wstring* error, const std::wstring& text) {
  if (error) *error = text;
}

// Reads level and mute; false (and nothing changed) when the control does not answer.
bool readVolume(IAudioEndpointVolume* volume, VolumeState& state) {
  float level = 0.0f;
  BOOL muted = FALSE;
  if (FAILED(volume->GetMasterVolumeLevelScalar(&level)) || FAILED(volume->GetMute(&muted)))
    return false;
  state.level = level;
  state.muted = muted != FALSE;
  return true;
}

// Reads the opened control into `state` and names its device. A control that does not answer is
// a failure, never a made-up level.
bool readOpened(IAudioEndpointVolume* volume, const std::wstring& deviceName, VolumeState& state,
                std::wstring* error) {
  if (!readVolume(volume, state)) {
    setError(error, L"no volume control on " + deviceName);
    return false;
  }
  state.device = deviceName;
  return true;
}

}  // namespace

bool findDefaultEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                         audio::DeviceInfo& result) {
  for (const audio::DeviceInfo& info : audio::listEndpoints(enumerator, flow))
    if (info.isDefault) {
      result = info;
      return true;
    }
  return false;
}

bool isDefaultOutput(IMMDeviceEnumerator* enumerator, const std::wstring& id) {
  if (!enumerator) return false;
  for (ERole role : {eConsole, eMultimedia, eCommunications}) {
    audio::Held<IMMDevice> device;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, role, device.out())) || !device)
      continue;
    audio::HeldMemory<wchar_t> text;
    if (SUCCEEDED(device->GetId(text.out())) && text && id == text.get()) return true;
  }
  return false;
}

bool openEndpointVolume(IMMDeviceEnumerator* enumerator, const std::wstring& name,
                        audio::Held<IAudioEndpointVolume>& volume, std::wstring& deviceName,
                        std::wstring* error) {
  audio::DeviceInfo info;
  if (name.empty()) {
    if (!findDefaultEndpoint(enumerator, eRender, info)) {
      setError(error, L"no default output device");
      return false;
    }
  } else if (!audio::findEndpoint(enumerator, eRender, name, info, error)) {
    return false;
  }
  audio::Held<IMMDevice> device;
  if (FAILED(enumerator->GetDevice(info.id.c_str(), device.out())) || !device) {
    setError(error, L"cannot open " + info.name);
    return false;
  }
  const HRESULT hr =
      device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.outVoid());
  if (FAILED(hr) || !volume) {
    volume.reset();
    setError(error, L"no volume control on " + info.name);
    return false;
  }
  deviceName = info.name;
  return true;
}

bool getEndpointVolume(IMMDeviceEnumerator* enumerator, const std::wstring& name,
                       VolumeState& state, std::wstring* error) {
  audio::Held<IAudioEndpointVolume> volume;
  std::wstring deviceName;
  if (!openEndpointVolume(enumerator, name, volume, deviceName, error)) return false;
  return readOpened(volume.get(), deviceName, state, error);
}

bool setEndpointVolume(IMMDeviceEnumerator* enumerator, const std::wstring& name, float level,
                       int mute, VolumeState& state, std::wstring* error) {
  audio::Held<IAudioEndpointVolume> volume;
  std::wstring deviceName;
  if (!openEndpointVolume(enumerator, name, volume, deviceName, error)) return false;
  if (FAILED(volume->SetMasterVolumeLevelScalar(level, nullptr))) {
    setError(error, L"Windows refused the volume change");
    return false;
  }
  const bool muteSet = mute >= 0 && SUCCEEDED(volume->SetMute(mute != 0 ? TRUE : FALSE, nullptr));
  // The level is set, so the change succeeded even when the control does not read back: what it
  // does not tell is answered with what was set (not muted when the mute was left alone).
  float readLevel = 0.0f;
  BOOL readMuted = FALSE;
  state.level = SUCCEEDED(volume->GetMasterVolumeLevelScalar(&readLevel)) ? readLevel : level;
  if (SUCCEEDED(volume->GetMute(&readMuted)))
    state.muted = readMuted != FALSE;
  else
    state.muted = muteSet && mute != 0;
  state.device = deviceName;
  return true;
}

}  // namespace korvane::relay
