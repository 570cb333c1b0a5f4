#pragma once
// Process-loopback activation for the tests: the parameters of a request and a completion handler
// that keeps the activated client.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/audio/process_loopback.h"

// The activation parameters for a process tree (or everything but it), as the VT_BLOB the
// activation takes. Not copyable: the blob points into the object.
class LoopbackParams {
 public:
  LoopbackParams(DWORD pid, PROCESS_LOOPBACK_MODE mode) {
    params_.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    params_.ProcessLoopbackParams.TargetProcessId = pid;
    params_.ProcessLoopbackParams.ProcessLoopbackMode = mode;
    PropVariantInit(&blob_);
    blob_.vt = VT_BLOB;
    blob_.blob.cbSize = sizeof params_;
    blob_.blob.pBlobData = reinterpret_cast<BYTE*>(&params_);
  }
  LoopbackParams(const LoopbackParams&) = delete;
  LoopbackParams& operator=(const LoopbackParams&) = delete;
  PROPVARIANT* get() { return &blob_; }

 private:
  AUDIOCLIENT_ACTIVATION_PARAMS params_{};
  PROPVARIANT blob_;
};

// Completion handler that keeps the activated client (one reference, the test's to release).
class ActivationHandler final : public IActivateAudioInterfaceCompletionHandler {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IActivateAudioInterfaceCompletionHandler))
      return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override {
    IUnknown* activated = nullptr;
    HRESULT result = E_FAIL;
    operation->GetActivateResult(&result, &activated);
    IAudioClient* c = nullptr;
    if (activated) {
      activated->QueryInterface(IID_IAudioClient, reinterpret_cast<void**>(&c));
      activated->Release();
    }
    std::lock_guard lock(mutex);
    activateResult = result;
    client = c;
    done = true;
    changed.notify_all();
    return S_OK;
  }
  // Whether the activation completed within the limit.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return done; });
  }
  std::atomic<ULONG> refs{1};
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  HRESULT activateResult = E_FAIL;
  IAudioClient* client = nullptr;
};
