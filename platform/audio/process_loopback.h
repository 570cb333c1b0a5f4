#pragma once
// Capture of what one process tree plays (or of everything but that tree), opened by an
// asynchronous activation.
#include "platform/audio/audio_client.h"

enum AUDIOCLIENT_ACTIVATION_TYPE {
  AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0,
  AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
};
enum PROCESS_LOOPBACK_MODE {
  PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
  PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
};
struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
  DWORD TargetProcessId;
  PROCESS_LOOPBACK_MODE ProcessLoopbackMode;
};
struct AUDIOCLIENT_ACTIVATION_PARAMS {
  AUDIOCLIENT_ACTIVATION_TYPE ActivationType;
  AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
};
static_assert(sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) == 12);

// The device path of the process-loopback device.
inline constexpr const wchar_t* VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK = L"VAD\\Process_Loopback";

struct IActivateAudioInterfaceAsyncOperation : IUnknown {
  // The activation's outcome: its result and, on success, the activated interface (one
  // reference for the caller).
  virtual HRESULT GetActivateResult(HRESULT* activateResult, IUnknown** activatedInterface) = 0;

 protected:
  ~IActivateAudioInterfaceAsyncOperation() = default;
};

struct IActivateAudioInterfaceCompletionHandler : IUnknown {
  // Called once, on a thread of the layer, when the activation has completed.
  virtual HRESULT ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) = 0;

 protected:
  ~IActivateAudioInterfaceCompletionHandler() = default;
};
inline constexpr IID IID_IActivateAudioInterfaceCompletionHandler = {
    0x41D949AB, 0x9862, 0x444A, {0x80, 0xF6, 0xC2, 0x61, 0x33, 0x4D, 0xA5, 0xEB}};

// Starts the activation of iid (IID_IAudioClient) on the device path with the parameters (a
// VT_BLOB holding AUDIOCLIENT_ACTIVATION_PARAMS). A negative result means no completion will
// come; otherwise the handler is called once (it is held by the layer until then) and the
// operation (one reference for the caller, may be null) can be released at any time. The
// activated client captures 48000 Hz stereo float (or any format with AUTOCONVERTPCM) in shared
// loopback mode.
HRESULT ActivateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID iid,
                                    PROPVARIANT* activationParams,
                                    IActivateAudioInterfaceCompletionHandler* completionHandler,
                                    IActivateAudioInterfaceAsyncOperation** operation);
