// The simulated back end: it owns the world and its ticker, the thread that is the simulated
// devices' audio engine (stream events at period boundaries, timed world events, activation
// completions, recordings kept written), and opens worlds from their JSON form.
//
// Everything runs in real time against the steady clock. A device's clock runs at its rate times
// (1 + drift); stream positions, packet stamps and event times are all derived from it, so
// nothing depends on how often the callers poll.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/audio/sim_state.h"
#include "platform/base/realtime_thread.h"

namespace korvane::audio::sim {

namespace {

// Shares the world with its ticker thread. The world's mutex guards the state both touch;
// callbacks and final releases run outside it, since they may come back into the world.
class SimBackend final : public AudioBackend {
 public:
  explicit SimBackend(WorldSetup setup) : world_(std::make_shared<World>(std::move(setup))) {
    // The thread holds its own reference, so the world outlives the loop that uses it by plain
    // reference.
    ticker_ = std::thread([world = world_] { tick(*world); });
  }
  // The last reference must not be dropped on the ticker's thread, for instance from a completion
  // handler: a thread cannot join itself.
  ~SimBackend() override {
    {
      // Set under the mutex, so that the ticker cannot miss the wake-up between testing the flag
      // and starting to wait.
      std::lock_guard lock(world_->mutex);
      world_->stopping = true;
    }
    world_->wake.notify_all();
    ticker_.join();
    std::vector<IUnknown*> release;
    {
      std::lock_guard lock(world_->mutex);
      const Clock::time_point now = Clock::now();
      for (auto& d : world_->devices) {
        if (!d->recording) continue;
        // Brings the recording up to the present before its last flush; the ticker no longer does
        // so.
        world_->sync(*d, now);
        d->recording->flush();
      }
      for (auto* h : world_->abandoned) release.push_back(h);
      world_->abandoned.clear();
      // Activations still pending are dropped without calling their handlers; only the two
      // references each one holds are given back.
      for (auto& a : world_->activations) {
        release.push_back(a.handler);
        release.push_back(a.operation);
      }
      world_->activations.clear();
    }
    for (IUnknown* u : release) u->Release();
    world_->notificationClients.clear();
  }

  HRESULT createDeviceEnumerator(IMMDeviceEnumerator** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (FAILED(world_->setup.enumeratorResult)) return world_->setup.enumeratorResult;
    *enumerator = newEnumerator(world_);
    return S_OK;
  }

  HRESULT activateAudioInterfaceAsync(LPCWSTR path, REFIID iid, PROPVARIANT* params,
                                      IActivateAudioInterfaceCompletionHandler* handler,
                                      IActivateAudioInterfaceAsyncOperation** operation) override {
    return activateProcessLoopback(world_, path, iid, params, handler, operation);
  }

  bool listProcesses(std::vector<AudioProcess>& list) override {
    list.clear();
    std::lock_guard lock(world_->mutex);
    for (const ProcessSetup& p : world_->processes)
      if (p.running && p.pid != 0) list.push_back({p.pid, p.parent, p.image});
    return true;
  }

  DWORD selfProcessId() override {
    return world_->setup.selfPid ? *world_->setup.selfPid : AudioBackend::selfProcessId();
  }

  // Matches the part of a device id after its last dot: an id "{0.0}.{abc}" answers to "{abc}",
  // and an id without a dot is compared whole. The first matching device decides, even if it lacks
  // the value. On false, type is REG_NONE and data is empty.
  bool readEndpointFxValue(const std::wstring& guid, const std::wstring& name, DWORD& type,
                           std::vector<BYTE>& data) override {
    type = REG_NONE;
    data.clear();
    std::lock_guard lock(world_->mutex);
    for (const auto& d : world_->devices) {
      const std::wstring& id = d->setup.id;
      const auto dot = id.rfind(L'.');
      const std::wstring tail = dot == std::wstring::npos ? id : id.substr(dot + 1);
      if (tail != guid) continue;
      const auto it = d->setup.fx.find(name);
      if (it == d->setup.fx.end()) return false;
      type = it->second.type;
      data = it->second.data;
      return true;
    }
    return false;
  }

  long liveObjects() const override { return world_->objectCount.load(); }

  // The world changes under the lock and collects the resulting callbacks, which then run on the
  // caller's thread. When the event is refused none of them run.
  bool apply(const SimEvent& e, std::string& error) {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(world_->mutex);
      if (!world_->apply(e, calls, error)) return false;
    }
    for (auto& call : calls) call();
    return true;
  }

  void flush() {
    std::lock_guard lock(world_->mutex);
    const Clock::time_point now = Clock::now();
    for (auto& d : world_->devices)
      if (d->recording) {
        world_->sync(*d, now);
        d->recording->flush();
      }
  }

 private:
  static void tick(World& w);

  std::shared_ptr<World> world_;
  std::thread ticker_;
};

// Each pass handles what is due at t, lowers next to the earliest coming deadline, and sleeps
// until then. The mutex is held except while waiting and during callbacks.
void SimBackend::tick(World& w) {
  // The ticker is the simulated devices' audio engine: it keeps their clocks and events on time
  // with the same scheduling as the audio threads it serves.
  platform::setCurrentThreadName("sim-ticker");
  std::uint32_t taskIndex = 0;
  MmThreadRegistration* realtime = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  if (realtime) AvSetMmThreadPriority(realtime, AVRT_PRIORITY_CRITICAL);
  std::unique_lock lock(w.mutex);
  double nextFlush = 0;
  while (!w.stopping) {
    const Clock::time_point now = Clock::now();
    const double t = w.seconds(now);
    std::vector<std::function<void()>> calls;
    // Only the front is tested, so the events must be kept sorted by time.
    while (!w.events.empty() && w.events.front().at <= t) {
      const SimEvent e = w.events.front().event;
      w.events.erase(w.events.begin());
      std::string error;
      w.apply(e, calls, error);
    }
    double next = t + 0.5;
    for (AudioClient* c : w.clients) {
      double due = c->nextEventSeconds();
      // A client is signalled at most once per pass. If it is still overdue after that, the missed
      // periods are skipped instead of being sent as a burst.
      if (due <= t) {
        SetEvent(c->event);
        ++c->eventsSignalled;
        due = c->nextEventSeconds();
        if (due <= t) {
          // Far behind (the process was stopped): go on from the present.
          const double position = c->streamPosition(now) - static_cast<double>(c->startFrame);
          // With periods of 480 frames and a position of 4850, ten periods have passed: the count
          // becomes 10 for capture and 11 for render.
          c->eventsSignalled = static_cast<std::int64_t>(position / c->periodFrames) +
                               (c->kind == Kind::Render ? 1 : 0);
          due = c->nextEventSeconds();
        }
      }
      next = std::min(next, due);
    }
    if (t >= nextFlush) {
      for (auto& d : w.devices)
        if (d->recording) {
          w.sync(*d, now);
          d->recording->flush();
        }
      nextFlush = t + 0.2;
    }
    // The next flush is at most 0.2 seconds away, so this also bounds the sleep.
    next = std::min(next, nextFlush);
    if (!w.events.empty()) next = std::min(next, w.events.front().at);
    std::vector<PendingActivation> activations;
    for (auto it = w.activations.begin(); it != w.activations.end();) {
      if (it->due <= t) {
        // The entry's references move to the local list with it, so the destructor cannot release
        // them a second time.
        activations.push_back(*it);
        it = w.activations.erase(it);
      } else {
        next = std::min(next, it->due);
        ++it;
      }
    }
    if (!calls.empty() || !activations.empty()) {
      lock.unlock();
      for (auto& call : calls) call();
      for (PendingActivation& a : activations) {
        a.handler->ActivateCompleted(a.operation);
        a.handler->Release();
        a.operation->Release();
      }
      lock.lock();
      // Time has passed and the world may have changed during the callbacks, so next is stale;
      // start over, testing stopping first.
      continue;
    }
    // A notification ends the wait early, and a spurious wake-up merely costs one more pass. next
    // counts seconds from t0: 1.25 means t0 plus 1250 ms.
    w.wake.wait_until(lock, w.t0 + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(next)));
  }
  lock.unlock();
  if (realtime) AvRevertMmThreadCharacteristics(realtime);
}

}  // namespace

}  // namespace korvane::audio::sim

namespace korvane::audio {

std::shared_ptr<AudioBackend> openSimWorld(const std::string& jsonText, const std::string& path,
                                           std::string& error) {
  sim::WorldSetup setup;
  setup.path = path;
  const auto slash = path.rfind('/');
  // Keeps the trailing slash: "worlds/a.json" gives "worlds/", and a bare file name gives an empty
  // folder.
  setup.folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string problem;
  if (!sim::parseWorld(jsonText, setup, problem)) {
    error = path + ": " + problem;
    return nullptr;
  }
  return std::make_shared<sim::SimBackend>(std::move(setup));
}

std::shared_ptr<AudioBackend> openSimWorldFile(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot read the simulated world (" + std::strerror(errno) + ")";
    return nullptr;
  }
  std::ostringstream text;
  // An empty file ends up as an empty text, which is left to parseWorld to judge.
  text << file.rdbuf();
  return openSimWorld(text.str(), path, error);
}

bool applySimEvent(AudioBackend& backend, const SimEvent& event, std::string& error) {
  auto* sim = dynamic_cast<sim::SimBackend*>(&backend);
  if (!sim) {
    error = "not a simulated world";
    return false;
  }
  return sim->apply(event, error);
}

// Does nothing for a back end that is not simulated, so callers need not check first.
void flushSimRecordings(AudioBackend& backend) {
  if (auto* sim = dynamic_cast<sim::SimBackend*>(&backend)) sim->flush();
}

}  // namespace korvane::audio
