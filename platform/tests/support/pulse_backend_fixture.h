#pragma once
// The pulse back end's tests against the private sound server that scripts/with-sound-server
// starts (it sets KORVANE_SOUND_SERVER): which server runs, shell commands on it, endpoints by
// name, the level of a tone, what a capture client delivers, and the fixture that opens the
// server's back end and its device enumerator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/tests/support/sound_server_backend.h"
inline const char* serverKind() {
  const char* k = std::getenv("KORVANE_SOUND_SERVER");
  return k && *k ? k : nullptr;
}

#define REQUIRE_SERVER()                                                            \
  do {                                                                              \
    if (!serverKind())                                                              \
      GTEST_SKIP() << "needs the private sound server (scripts/with-sound-server)"; \
  } while (0)

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The graph's clock.max-quantum on PipeWire (0 when it cannot be read).
inline int maxQuantum() {
  const std::string out = capture("pw-metadata -n settings 0 clock.max-quantum 2>/dev/null");
  const std::size_t at = out.find("value:'");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
}

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

inline std::string narrow(const wchar_t* w) {
  std::string s;
  for (; w && *w; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return s;
}

inline std::string friendlyName(IMMDevice* d) {
  korvane::audio::Held<IPropertyStore> store;
  if (FAILED(d->OpenPropertyStore(STGM_READ, store.out()))) return "?";
  PROPVARIANT v;
  PropVariantInit(&v);
  std::string name = "?";
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR)
    name = narrow(v.pwszVal);
  PropVariantClear(&v);
  return name;
}

inline std::string deviceId(IMMDevice* d) {
  LPWSTR id = nullptr;
  if (FAILED(d->GetId(&id))) return "";
  std::string s = narrow(id);
  CoTaskMemFree(id);
  return s;
}

struct PulseBackend : ::testing::Test {
  std::shared_ptr<korvane::audio::AudioBackend> backend;
  korvane::audio::Held<IMMDeviceEnumerator> enumerator;

  void SetUp() override {
    REQUIRE_SERVER();
    std::string error;
    backend = openSoundServerBackend(error);
    ASSERT_TRUE(backend) << error;
    ASSERT_EQ(backend->createDeviceEnumerator(enumerator.out()), S_OK);
  }

  // The active endpoint of a flow with this friendly name, or null.
  IMMDevice* find(EDataFlow flow, const std::string& name) {
    korvane::audio::Held<IMMDeviceCollection> list;
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, list.out())))
      return nullptr;
    UINT n = 0;
    list->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
      IMMDevice* d = nullptr;
      if (FAILED(list->Item(i, &d))) continue;
      if (friendlyName(d) == name) return d;
      d->Release();
    }
    return nullptr;
  }

  std::vector<std::string> names(EDataFlow flow) {
    std::vector<std::string> out;
    korvane::audio::Held<IMMDeviceCollection> list;
    EXPECT_EQ(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, list.out()), S_OK);
    UINT n = 0;
    list->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
      korvane::audio::Held<IMMDevice> d;
      if (SUCCEEDED(list->Item(i, d.out()))) out.push_back(friendlyName(d.get()));
    }
    return out;
  }
};

// Amplitude of one frequency in a mono signal (Goertzel).
inline double toneAmplitude(const std::vector<float>& x, double freq, double rate) {
  const double w = 2 * M_PI * freq / rate, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// Amplitude of one frequency over most of a mono signal: the median over its 50 ms windows (a
// whole number of cycles of 1 kHz and 1.5 kHz at 48 kHz, so that neither leaks into the other),
// so that a hole the sound server leaves where a loaded machine holds it up spoils a window or
// two, not the figure. A signal shorter than a window has no figure (0).
inline double steadyToneAmplitude(const std::vector<float>& x, double freq, double rate) {
  const auto n = static_cast<std::size_t>(rate / 20);
  std::vector<double> windows;
  for (std::size_t at = 0; n > 0 && at + n <= x.size(); at += n)
    windows.push_back(
        toneAmplitude(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(at),
                                         x.begin() + static_cast<std::ptrdiff_t>(at + n)),
                      freq, rate));
  if (windows.empty()) return 0;
  std::nth_element(windows.begin(), windows.begin() + windows.size() / 2, windows.end());
  return windows[windows.size() / 2];
}

// What a capture client delivered: the first two channels of float frames (right: empty for
// one channel), and per packet its timestamp, position, size and flags (the first failure, if
// any).
struct CaptureResult {
  std::vector<float> left;
  std::vector<float> right;
  std::vector<std::uint64_t> qpcs;
  std::vector<std::uint64_t> positions;
  std::vector<UINT32> sizes;
  std::vector<DWORD> flags;
  HRESULT failure = S_OK;
};

// Reads what a capture client delivers for the given time (waiting on its event, or polling
// without one, every `every`).
inline CaptureResult drain(IAudioCaptureClient* cc, HANDLE event, unsigned channels,
                           std::chrono::milliseconds span,
                           std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  CaptureResult r;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (event)
      WaitForSingleObject(event, 20);
    else
      std::this_thread::sleep_for(every);
    UINT32 next = 0;
    HRESULT hr;
    while ((hr = cc->GetNextPacketSize(&next)) == S_OK && next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 pos = 0, qpc = 0;
      hr = cc->GetBuffer(&data, &frames, &flags, &pos, &qpc);
      if (hr != S_OK) break;
      const auto* f = reinterpret_cast<const float*>(data);
      const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
      for (UINT32 i = 0; i < frames; ++i) {
        r.left.push_back(silent ? 0.0f : f[i * channels]);
        if (channels > 1) r.right.push_back(silent ? 0.0f : f[i * channels + 1]);
      }
      r.qpcs.push_back((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) ? 0 : qpc);
      r.positions.push_back(pos);
      r.sizes.push_back(frames);
      r.flags.push_back(flags);
      cc->ReleaseBuffer(frames);
    }
    if (FAILED(hr)) {
      r.failure = hr;
      return r;
    }
  }
  return r;
}

// Polls the condition until it holds (true) or the limit passes (false).
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
