#pragma once
// A render device on simulated time for the mix loop: it signals when asked, reports the padding
// the test sets (or drains at 48000 frames a second of the simulated clock), keeps every frame
// and flag it was given, and can refuse its buffer.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/audio/audio_client.h"
#include "razoverez/mix_loop.h"

namespace korvane::razoverez::test {

class FakeOutput final : public IAudioClient, public IAudioRenderClient {
 public:
  explicit FakeOutput(UINT32 bufferFrames = 960)
      : bufferFrames_(bufferFrames), event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    buffer_.resize(std::size_t{bufferFrames} * 2);
  }
  ~FakeOutput() { CloseHandle(event_); }

  MixOutput output() {
    return MixOutput{static_cast<IAudioClient*>(this), static_cast<IAudioRenderClient*>(this),
                     event_, bufferFrames_};
  }
  void signal() { SetEvent(event_); }

  UINT32 padding = 0;          // what GetCurrentPadding reports
  bool refuse = false;         // GetBuffer fails
  std::vector<float> played;   // every frame released, interleaved
  std::vector<DWORD> flags;    // the flags of each release
  std::vector<UINT32> blocks;  // the frame count of each release
  int paddingQueries = 0;
  std::function<void()> onRelease;  // called after each release

  // IUnknown: the object lives on the test's stack.
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  // IAudioClient
  HRESULT Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME, const WAVEFORMATEX*,
                     LPCGUID) override {
    return S_OK;
  }
  HRESULT GetBufferSize(UINT32* frames) override {
    *frames = bufferFrames_;
    return S_OK;
  }
  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
    *latency = 0;
    return S_OK;
  }
  HRESULT GetCurrentPadding(UINT32* frames) override {
    ++paddingQueries;
    *frames = padding;
    return S_OK;
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
    return S_OK;
  }
  HRESULT GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
  HRESULT GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT Start() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  HRESULT Reset() override { return S_OK; }
  HRESULT SetEventHandle(HANDLE) override { return S_OK; }
  HRESULT GetService(REFIID, void**) override { return E_NOINTERFACE; }

  // IAudioRenderClient
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    if (refuse || frames > bufferFrames_) return AUDCLNT_E_BUFFER_TOO_LARGE;
    *data = reinterpret_cast<BYTE*>(buffer_.data());
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD releaseFlags) override {
    played.insert(played.end(), buffer_.begin(), buffer_.begin() + std::size_t{frames} * 2);
    flags.push_back(releaseFlags);
    blocks.push_back(frames);
    if (onRelease) onRelease();
    return S_OK;
  }

 private:
  UINT32 bufferFrames_;
  HANDLE event_;
  std::vector<float> buffer_;
};

}  // namespace korvane::razoverez::test
