#pragma once
// Probes of a real sound server for the relay's live path: a player process feeding a sink,
// recorders of what a sink plays (with each frame's stamp from the server's clock), and burst
// onsets to measure the delay from one sink to another, and the CPU time and wake-ups of a
// process. Used by the tests on the private sound server and by the live-path and stream-tap
// benchmarks.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/tests/support/burst_onsets.h"

extern char** environ;

namespace sink_probe {

// 48 kHz stereo float: a 1 kHz sine at 0.5, or 20 ms bursts of it every 500 ms. noise > 0 adds
// low-passed noise of that peak level under the bursts (so that the chain never works on
// silence), far below the level at which onsets are found.
inline std::vector<float> testSignal(double seconds, bool bursts, float noise = 0.0f) {
  const auto n = static_cast<std::size_t>(48000 * seconds);
  std::vector<float> s(2 * n);
  std::uint32_t state = 22222;
  float lowL = 0.0f, lowR = 0.0f;
  auto white = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  };
  for (std::size_t i = 0; i < n; ++i) {
    bool on = !bursts || (i % 24000) < 960;
    float v = on ? static_cast<float>(
                       0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0))
                 : 0.0f;
    s[2 * i] = s[2 * i + 1] = v;
    if (noise > 0.0f) {
      lowL += 0.05f * (white() - lowL);
      lowR += 0.05f * (white() - lowR);
      s[2 * i] += noise * 4.0f * lowL;
      s[2 * i + 1] += noise * 4.0f * lowR;
    }
  }
  return s;
}

// Another process playing raw float frames into a sink: pacat, or a copy of it at `program` (a
// program name of its own, found by that name among the machine's processes).
class Player {
 public:
  Player(const std::filesystem::path& file, const std::string& sink,
         const std::string& program = "pacat") {
    std::string dev = "--device=" + sink, path = file.string();
    const char* argv[] = {program.c_str(), "--raw",        "--format=float32le",
                          "--rate=48000",  "--channels=2", "--latency-msec=10",
                          dev.c_str(),     path.c_str(),   nullptr};
    if (posix_spawnp(&pid_, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) != 0)
      pid_ = -1;
  }
  ~Player() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline std::filesystem::path writeRaw(const std::filesystem::path& dir, const char* name,
                                      const std::vector<float>& s) {
  auto p = dir / name;
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(s.data()),
             static_cast<std::streamsize>(s.size() * sizeof(float)));
  return p;
}

// Records what a sink plays (the loopback of its render endpoint) with each frame's stamp. The
// recording follows the loopback's device positions: frames that the recorder lost (its queue
// overflowed) or that the server left out (a hole) are silence in their place, and are noted as
// spans not heard, so that a test can tell its recorder's losses from gaps in what the sink played.
class Monitor {
 public:
  // Frames [from, to) of the recording that the recorder did not hear.
  struct Span {
    std::size_t from = 0, to = 0;
  };
  bool open(const std::wstring& sinkName) {
    std::string error;
    backend_ = korvane::audio::openPulseBackend(error);
    if (!backend_) return false;
    IMMDeviceEnumerator* en = nullptr;
    if (FAILED(backend_->createDeviceEnumerator(&en))) return false;
    IMMDeviceCollection* all = nullptr;
    en->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &all);
    UINT n = 0;
    if (all) all->GetCount(&n);
    IMMDevice* found = nullptr;
    for (UINT i = 0; i < n && !found; ++i) {
      IMMDevice* d = nullptr;
      if (FAILED(all->Item(i, &d))) continue;
      IPropertyStore* store = nullptr;
      if (SUCCEEDED(d->OpenPropertyStore(STGM_READ, &store))) {
        PROPVARIANT v;
        PropVariantInit(&v);
        store->GetValue(PKEY_Device_FriendlyName, &v);
        if (v.vt == VT_LPWSTR && sinkName == v.pwszVal) found = d;
        PropVariantClear(&v);
        store->Release();
      }
      if (found != d) d->Release();
    }
    if (all) all->Release();
    en->Release();
    if (!found) return false;
    HRESULT hr =
        found->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_));
    found->Release();
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(hr) || FAILED(client_->GetMixFormat(&mix))) return false;
    channels_ = mix->nChannels;
    // A buffer of a second: a recorder thread that a loaded machine wakes late loses nothing.
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                             AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                             10'000'000, 0, mix, nullptr);
    CoTaskMemFree(mix);
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return SUCCEEDED(hr) && SUCCEEDED(client_->SetEventHandle(event_)) &&
           SUCCEEDED(
               client_->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture_)));
  }
  void start() {
    client_->Start();
    thread_ = std::thread([this] {
      while (!stop_) {
        WaitForSingleObject(event_, 20);
        UINT32 next = 0;
        while (capture_->GetNextPacketSize(&next) == S_OK && next > 0) {
          BYTE* data = nullptr;
          UINT32 frames = 0;
          DWORD flags = 0;
          UINT64 pos = 0, qpc = 0;
          if (capture_->GetBuffer(&data, &frames, &flags, &pos, &qpc) != S_OK) break;
          std::lock_guard lock(mutex_);
          note(pos, frames, flags);
          const auto* f = reinterpret_cast<const float*>(data);
          for (UINT32 i = 0; i < frames; ++i) {
            for (int c = 0; c < 2; ++c)
              samples_.push_back((flags & AUDCLNT_BUFFERFLAGS_SILENT) || c >= channels_
                                     ? 0.0f
                                     : f[i * channels_ + c]);
          }
          packets_.push_back({samples_.size() / 2 - frames, qpc});
          capture_->ReleaseBuffer(frames);
        }
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_) client_->Stop();
  }
  ~Monitor() {
    stop();
    if (capture_) capture_->Release();
    if (client_) client_->Release();
    if (event_) CloseHandle(event_);
  }
  // What the recorder did not hear so far, and the packets that said frames were lost before them.
  std::vector<Span> notHeard() {
    std::lock_guard lock(mutex_);
    return notHeard_;
  }
  std::size_t discontinuities() {
    std::lock_guard lock(mutex_);
    return discontinuities_;
  }
  // Stereo frames so far.
  std::vector<float> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // The stamp (seconds) of a recorded frame, from its packet's stamp.
  double stampOf(std::size_t frame) {
    std::lock_guard lock(mutex_);
    auto it = std::upper_bound(packets_.begin(), packets_.end(), frame,
                               [](std::size_t f, const Packet& p) { return f < p.first; });
    if (it == packets_.begin()) return 0;
    --it;
    return static_cast<double>(it->qpc) / 1e7 + static_cast<double>(frame - it->first) / 48000.0;
  }

 private:
  struct Packet {
    std::size_t first;
    std::uint64_t qpc;
  };
  // Before a packet of `frames` at device position `position` is recorded (mutex held): the frames
  // lost before it become silence, and they and a hole are noted as not heard.
  void note(std::uint64_t position, UINT32 frames, DWORD flags) {
    if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) ++discontinuities_;
    const std::size_t at = samples_.size() / 2;
    if (positioned_ && position > nextPosition_) {
      // At most ten seconds of them: a position far off is not a count of lost frames.
      const auto lost =
          static_cast<std::size_t>(std::min<std::uint64_t>(position - nextPosition_, 480000));
      samples_.resize(samples_.size() + 2 * lost, 0.0f);
      notHeard_.push_back({at, at + lost});
    }
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
      const std::size_t from = samples_.size() / 2;
      notHeard_.push_back({from, from + frames});
    }
    positioned_ = true;
    nextPosition_ = position + frames;
  }
  std::shared_ptr<korvane::audio::AudioBackend> backend_;
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  HANDLE event_ = nullptr;
  int channels_ = 2;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<Packet> packets_;
  std::vector<Span> notHeard_;
  std::size_t discontinuities_ = 0;
  bool positioned_ = false;
  std::uint64_t nextPosition_ = 0;
};

// user + system seconds of a process so far.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Voluntary context switches (the times a thread went to sleep and was woken) of every thread
// of a process so far.
inline long wakeUps(pid_t pid) {
  long sum = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::atol(line.c_str() + 24);
  }
  return sum;
}

// Frames where a burst begins in a stereo recording: the first frame above the threshold after at
// least 100 ms below.
inline std::vector<std::size_t> onsets(const std::vector<float>& stereo, float threshold) {
  return burstOnsets(stereo, 2, threshold);
}

// Delays (ms) from each burst onset on `from` to the first onset on `to` within 250 ms after it.
// earliest (seconds, at most 0) also takes an onset on `to` that the stamps put up to that much
// before the one on `from`: each recorder's stamps follow its own smoothed line, which a loaded
// machine can put a few ms off for seconds, so that a burst that was carried seems to arrive
// early.
inline std::vector<double> burstDelays(Monitor& from, Monitor& to, float fromThreshold,
                                       float toThreshold, double earliest = 0.0) {
  std::vector<double> delays;
  const auto a = onsets(from.samples(), fromThreshold), b = onsets(to.samples(), toThreshold);
  for (std::size_t i : a) {
    const double t = from.stampOf(i);
    for (std::size_t j : b) {
      const double d = to.stampOf(j) - t;
      if (d > earliest && d < 0.25) {
        delays.push_back(d * 1000);
        break;
      }
    }
  }
  return delays;
}

}  // namespace sink_probe
