/*
 * Declares the path from an endpoint to the processes that play on it: the manager gives an
 * enumerator, the enumerator gives session controls by index, and a control queried for
 * IAudioSessionControl2 gives the process id. These are interfaces only, with no state of their
 * own.
 */
#pragma once
// Audio sessions of an endpoint: which processes play (or played) on it.
#include "platform/audio/com_objects.h"

enum AudioSessionState {
  AudioSessionStateInactive = 0,
  AudioSessionStateActive = 1,
  AudioSessionStateExpired = 2,
};

struct IAudioSessionControl : IUnknown {
  virtual HRESULT GetState(AudioSessionState* state) = 0;

 protected:
  // Protected and non-virtual, so deleting through an interface pointer does not compile; a holder
  // lets go with Release.
  ~IAudioSessionControl() = default;
};
inline constexpr IID IID_IAudioSessionControl = {
    0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};

// Asked for with QueryInterface on a session control.
struct IAudioSessionControl2 : IAudioSessionControl {
  virtual HRESULT GetProcessId(DWORD* pid) = 0;

 protected:
  ~IAudioSessionControl2() = default;
};
inline constexpr IID IID_IAudioSessionControl2 = {
    0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};

// Has no IID constant here: it is reached through the manager's GetSessionEnumerator.
struct IAudioSessionEnumerator : IUnknown {
  virtual HRESULT GetCount(int* count) = 0;
  virtual HRESULT GetSession(int index, IAudioSessionControl** session) = 0;

 protected:
  ~IAudioSessionEnumerator() = default;
};

// Activated on an endpoint (IMMDevice::Activate).
struct IAudioSessionManager2 : IUnknown {
  virtual HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) = 0;

 protected:
  ~IAudioSessionManager2() = default;
};
inline constexpr IID IID_IAudioSessionManager2 = {
    0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
