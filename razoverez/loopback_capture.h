#pragma once
// Capture of what one process tree plays (or of everything but that tree) through the
// process-loopback device, into the source's ring.
#include <atomic>

#include "platform/audio/com_holder.h"
#include "platform/audio/process_loopback.h"
#include "razoverez/mix_source.h"
#include "razoverez/tap_flags.h"

namespace korvane::razoverez {

// Receives the outcome of the asynchronous activation, on a thread of the audio layer's.
class ActivateHandler final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
 public:
  ActivateHandler();

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override;

  HANDLE doneEvent() const { return doneEvent_.get(); }
  HRESULT activateResult() const { return activateResult_.load(); }
  // Takes the activated client over (null when none came, or it was taken already). A client
  // that arrives after the caller stopped waiting stays here and is released with the handler.
  IAudioClient* takeAudioClient() { return audioClient_.exchange(nullptr); }

 private:
  ~ActivateHandler();

  audio::HeldHandle doneEvent_;
  std::atomic<HRESULT> activateResult_{E_FAIL};
  std::atomic<IAudioClient*> audioClient_{nullptr};
  std::atomic<ULONG> refCount_{1};
};

inline constexpr DWORD kActivationWaitMs = 5000;

// Body of the thread of every captured source. A source whose capture cannot start writes one
// line on standard error and its thread ends; the source stays in the mix, silent.
void sourceCaptureThread(MixSource& source, TapFlags& flags);

}  // namespace korvane::razoverez
