#pragma once
// The master volume and mute of an endpoint.
#include "platform/audio/com_objects.h"

struct IAudioEndpointVolume : IUnknown {
  // Level as a scalar 0..1 (the user-facing volume curve).
  virtual HRESULT GetMasterVolumeLevelScalar(float* level) = 0;
  // E_INVALIDARG outside 0..1.
  virtual HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID eventContext) = 0;
  virtual HRESULT GetMute(BOOL* muted) = 0;
  virtual HRESULT SetMute(BOOL muted, LPCGUID eventContext) = 0;

 protected:
  ~IAudioEndpointVolume() = default;
};
inline constexpr IID IID_IAudioEndpointVolume = {
    0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};
