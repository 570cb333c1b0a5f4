// Process loopback on the sound server: the client that the asynchronous activation hands out
// (the process mixer's packets, one a mix of about 10 ms, float only), and the activation itself,
// completed on the main loop's thread.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse_client.h"
#include "platform/audio/pulse_formats.h"
#include "platform/audio/pulse_process_mixer.h"

namespace korvane::audio::pulse {
namespace {

using Clock = std::chrono::steady_clock;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while word holds value, until deadline at most (or a wake of wakeAll, or a spurious
// return). The steady clock is the monotonic clock that the wait's deadline is on.
void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value, Clock::time_point deadline) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  const timespec until{static_cast<time_t>(ns.count() / 1000000000),
                       static_cast<long>(ns.count() % 1000000000)};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, value,
            &until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Wakes every thread asleep in sleepWhile on word.
void wakeAll(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

// The record streams of the process-loopback clients on PulseAudio share one connection, and
// their capture threads take turns at running its loop: one sleeps until the period's mix is due
// (the same beat for all, ProcessMixer), reads what the server sent for every stream and makes
// every client's mix, each of which signals its own client's event; the others wait meanwhile.
// So each capture thread still wakes once a period, the server's messages are read in one turn,
// and the streams share one mapping of the server's memory instead of one per source; a program
// that several clients hear is recorded by one stream (MonitorStreams).
class SharedCaptureLoop {
 public:
  explicit SharedCaptureLoop(std::shared_ptr<Connection> conn)
      : conn_(std::move(conn)), monitors_(std::make_shared<MonitorStreams>()) {}
  const std::shared_ptr<Connection>& connection() const { return conn_; }
  const std::shared_ptr<MonitorStreams>& monitors() const { return monitors_; }

  void add(const std::shared_ptr<ProcessMixer>& mixer) {
    std::lock_guard lock(mutex_);
    mixers_.push_back(mixer);
  }
  void remove(const ProcessMixer* mixer) {
    std::lock_guard lock(mutex_);
    std::erase_if(mixers_, [mixer](const std::weak_ptr<ProcessMixer>& m) {
      const std::shared_ptr<ProcessMixer> held = m.lock();
      return !held || held.get() == mixer;
    });
  }

  // A capture thread's wait for its client's event, until deadline at most.
  void run(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (running_) {
      // Another thread runs the loop; its mixes signal this client's event. The waiters sleep on
      // the turn count, and the turn's end lets them all go with one call.
      waiting_.fetch_add(1);
      const std::uint32_t turn = turnsEnded_.load();
      lock.unlock();
      while (turnsEnded_.load() == turn && Clock::now() < deadline)
        sleepWhile(turnsEnded_, turn, deadline);
      waiting_.fetch_sub(1);
      return;
    }
    running_ = true;
    std::vector<std::shared_ptr<ProcessMixer>> mixers;
    for (const auto& m : mixers_)
      if (std::shared_ptr<ProcessMixer> held = m.lock()) mixers.push_back(std::move(held));
    lock.unlock();
    Clock::time_point due{};
    for (const auto& m : mixers) {
      const Clock::time_point next = m->nextMixDue();
      if (next != Clock::time_point() && (due == Clock::time_point() || next < due)) due = next;
    }
    if (due == Clock::time_point()) {
      conn_->pumpOnce(deadline);  // no mix due: wake for whatever comes
    } else {
      std::this_thread::sleep_until(std::min(deadline, due));
      if (Clock::now() >= due) {
        conn_->pumpOnce(Clock::now());
        for (const auto& m : mixers) m->mixIfDue();
      }
    }
    mixers.clear();  // a client that was let go meanwhile ends here
    lock.lock();
    running_ = false;
    lock.unlock();
    // A waiter counted itself (under the lock, while this turn ran) before it read the count:
    // either it sees the new count, or it is asleep on the old one and woken here.
    turnsEnded_.fetch_add(1);
    if (waiting_.load() > 0) wakeAll(turnsEnded_);
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<MonitorStreams> monitors_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ProcessMixer>> mixers_;
  bool running_ = false;                      // a capture thread runs the loop
  std::atomic<std::uint32_t> turnsEnded_{0};  // the turns that ended so far
  std::atomic<int> waiting_{0};               // the threads waiting for the turn's end
};

// The shared loop of the clients on PulseAudio; a connection that was lost is replaced for the
// clients that come after.
std::shared_ptr<SharedCaptureLoop> sharedCaptureLoop() {
  static std::mutex mutex;
  static std::weak_ptr<SharedCaptureLoop> shared;
  std::lock_guard lock(mutex);
  std::shared_ptr<SharedCaptureLoop> loop = shared.lock();
  if (loop && loop->connection()->connected()) return loop;
  std::shared_ptr<Connection> conn = Connection::openPumped("ovx", nullptr);
  if (!conn) return nullptr;
  loop = std::make_shared<SharedCaptureLoop>(std::move(conn));
  shared = loop;
  return loop;
}

class ProcessLoopbackClient final : public AudioClient {
 public:
  ProcessLoopbackClient(std::shared_ptr<World> w, std::uint32_t pid, bool include)
      : AudioClient(std::move(w)), pid_(pid), include_(include) {}
  ~ProcessLoopbackClient() override {
    if (shared_ && mixer_) shared_->remove(mixer_.get());
    if (mixer_) mixer_->close();
  }

  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (format) *format = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    if (defaultPeriod) *defaultPeriod = 100000;
    if (minimumPeriod) *minimumPeriod = 100000;
    return S_OK;
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX* format,
                            WAVEFORMATEX** closest) override {
    if (closest) *closest = nullptr;
    if (!format) return E_POINTER;
    return sampleFormatOf(*format) == PA_SAMPLE_FLOAT32LE ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME, const WAVEFORMATEX* format, LPCGUID) override {
    if (!format) return E_POINTER;
    std::lock_guard lock(s_->mutex);
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (!(flags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return E_INVALIDARG;
    if (sampleFormatOf(*format) != PA_SAMPLE_FLOAT32LE || format->nChannels == 0 ||
        format->nChannels > PA_CHANNELS_MAX || format->nSamplesPerSec == 0)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    auto events = world().connection();
    if (!events) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // On PipeWire's pulse server a thread runs its connection's loop as messages come: each
    // client has a connection of its own there.
    std::shared_ptr<SharedCaptureLoop> shared = world().pipewire() ? nullptr : sharedCaptureLoop();
    auto conn = shared ? shared->connection() : Connection::openPumped("ovx", nullptr);
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format->nSamplesPerSec,
                        static_cast<std::uint8_t>(format->nChannels)};
    const std::uint32_t period = format->nSamplesPerSec / 100;  // 10 ms packets
    const auto wanted = static_cast<std::uint32_t>(std::max<REFERENCE_TIME>(bufferDuration, 0) *
                                                   format->nSamplesPerSec / 10000000);
    mixer_ = std::make_shared<ProcessMixer>(events, conn, shared ? shared->monitors() : nullptr,
                                            pid_, include_, spec, period, wanted);
    if (!mixer_->open()) {
      mixer_.reset();
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    shared_ = std::move(shared);
    if (shared_) shared_->add(mixer_);
    s_->conn = conn;
    s_->format = *format;
    s_->format.cbSize = 0;
    s_->frameBytes = static_cast<std::uint32_t>(pa_frame_size(&spec));
    s_->periodFrames = period;
    s_->bufferFrames = std::max(wanted, period);
    s_->eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    s_->capture = true;
    s_->queue = &mixer_->queue();
    s_->initialized = true;
    return S_OK;
  }

 protected:
  void connectEvent(bool on) override {
    if (!mixer_) return;
    HANDLE ev = on ? s_->event : nullptr;
    std::function<void()> fn;
    if (ev) fn = [ev] { SetEvent(ev); };
    mixer_->setNotify(fn);
    // The capture thread sleeps until the period's mix is due, then runs the loop once without
    // waiting: the messages of the server that came meanwhile, and the mixes, which signal ev
    // (or it waits while another client's thread does that; SharedCaptureLoop).
    if (world().pipewire()) {
      // PipeWire's pulse server sends a quantum at a time and does not wait for a client that
      // reads its messages only once a period: the loop runs as messages come, its timer mixes.
      std::shared_ptr<Connection> conn = mixer_->streams();
      pumpEvent(
          ev, [conn](std::chrono::steady_clock::time_point deadline) { conn->pumpOnce(deadline); });
      return;
    }
    mixer_->setPumpedMix(ev != nullptr);
    pumpEvent(ev, [shared = shared_](Clock::time_point deadline) { shared->run(deadline); });
  }
  bool startStreams() override {
    if (!mixer_ || mixer_->connectionLost()) return false;
    mixer_->setRunning(true);
    return true;
  }
  void stopStreams() override {
    if (mixer_) mixer_->setRunning(false);
  }

 private:
  std::uint32_t pid_;
  bool include_;
  std::shared_ptr<ProcessMixer> mixer_;
  std::shared_ptr<SharedCaptureLoop> shared_;  // null on PipeWire's pulse server
};

}  // namespace

HRESULT World::activateAudioInterfaceAsync(LPCWSTR path, REFIID iid, PROPVARIANT* params,
                                           IActivateAudioInterfaceCompletionHandler* handler,
                                           IActivateAudioInterfaceAsyncOperation** operation) {
  if (operation) *operation = nullptr;
  AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS request;
  if (const HRESULT hr = readProcessLoopbackRequest(path, iid, params, handler, request);
      FAILED(hr))
    return hr;
  auto conn = connection();
  if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;

  auto* client = new ProcessLoopbackClient(
      shared_from_this(), request.TargetProcessId,
      request.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE);
  auto* op =
      new ActivateOperation<World>(shared_from_this(), S_OK, static_cast<IAudioClient*>(client));
  // The completion comes on the main loop's thread, as an activation on another thread would.
  struct Completion {
    IActivateAudioInterfaceCompletionHandler* handler;
    ActivateOperation<World>* op;
  };
  handler->AddRef();
  op->AddRef();
  auto* c = new Completion{handler, op};
  pa_threaded_mainloop_lock(conn->loop());
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(conn->loop()),
      [](pa_mainloop_api*, void* ud) {
        auto* x = static_cast<Completion*>(ud);
        x->handler->ActivateCompleted(x->op);
        x->handler->Release();
        x->op->Release();
        delete x;
      },
      c);
  pa_threaded_mainloop_unlock(conn->loop());
  if (operation)
    *operation = op;
  else
    op->Release();
  return S_OK;
}

}  // namespace korvane::audio::pulse
