/*
 * Runs runServiceWith() on a thread of the test process, with an audio world that has no endpoints
 * and an engine that follows a script. start() launches the service and connects the client; when
 * the service wants an engine run, the lambda hands it to ScriptedEngine::run(), which records the
 * call, takes the next step and returns a run code to the service. Stop and restart requests reach
 * a playing run through the process-wide flags stopRequested and restartRequested. The audio back
 * end and XDG_RUNTIME_DIR are process-wide too, so harnesses must not overlap.
 */
#include "relay/tests/support/service_harness.h"

#include <stdlib.h>

#include <memory>

#include "platform/audio/audio_backend.h"
#include "platform/audio/sim_world.h"
#include "relay/engine_run.h"
#include "relay/error_report.h"
#include "relay/service_loop.h"
#include "relay/service_status.h"

namespace korvane::relay {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An enumerator of a world without endpoints.
class EmptyEnumerator final : public IMMDeviceEnumerator {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IMMDeviceEnumerator) {
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    // The last Release destroys the object, so no member may be touched after it; hence the copy
    // in left.
    if (left == 0) delete this;
    return left;
  }
  HRESULT EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection** devices) override {
    *devices = nullptr;
    return E_FAIL;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice** device) override {
    *device = nullptr;
    return E_NOTFOUND;
  }
  HRESULT GetDevice(LPCWSTR, IMMDevice** device) override {
    *device = nullptr;
    return E_NOTFOUND;
  }
  // Registration succeeds but the pointer is dropped, so this enumerator never reports a device
  // change.
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return S_OK; }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient*) override { return S_OK; }

 private:
  ~EmptyEnumerator() = default;
  // Starts at one: the creator's reference passes to whoever called createDeviceEnumerator().
  std::atomic<ULONG> refs_{1};
};

class EmptyWorld final : public audio::AudioBackend {
 public:
  HRESULT createDeviceEnumerator(IMMDeviceEnumerator** enumerator) override {
    if (fail.load()) {
      *enumerator = nullptr;
      return E_OUTOFMEMORY;
    }
    *enumerator = new EmptyEnumerator;
    return S_OK;
  }
  HRESULT activateAudioInterfaceAsync(LPCWSTR, REFIID, PROPVARIANT*,
                                      IActivateAudioInterfaceCompletionHandler*,
                                      IActivateAudioInterfaceAsyncOperation** operation) override {
    *operation = nullptr;
    return E_NOTIMPL;
  }
  long liveObjects() const override { return 0; }
  bool answers(std::string& error) override {
    if (!down.load()) return true;
    error = "cannot connect to the sound server: Connection refused";
    return false;
  }
  std::atomic<bool> fail{false};
  std::atomic<bool> down{false};  // the sound server does not answer
};

std::shared_ptr<EmptyWorld>& world() {
  static std::shared_ptr<EmptyWorld> w;
  return w;
}

// Publishes a run the way an engine run does once its streams are open.
void publishRunning(const Options& options, bool safe) {
  runningRate.exchange(48000);
  runningBlock.exchange(options.block);
  if (ServiceStatus* status = activeServiceStatus.load()) {
    std::lock_guard<std::mutex> lock(status->lock);
    publishRunning(*status, 48000,
                   json{{"exclusive", false},
                        {"inputChannels", 2},
                        {"loopback", false},
                        {"modeNote", ""},
                        {"output", "Phones"},
                        {"raw", false},
                        {"safe", safe},
                        {"sampleRate", 48000},
                        {"source", "CABLE Output"}});
  }
}

// Acts out the streaming part of a run. With endCode 0 it loops until a request arrives; otherwise
// ten rounds of 10 ms pass and the round with i = 9 sets endCode, so a lost device shows after
// about 100 ms. A stop request seen before that returns 0 and a restart request 4, whatever
// endCode was.
int stream(int endCode) {
  int code = 0;
  for (int i = 0; endCode == 0 || i < 10; ++i) {
    if (stopRequested.load()) break;
    // The exchange consumes the request, so the next run does not end on it again.
    if (restartRequested.exchange(false)) {
      code = 4;
      break;
    }
    std::this_thread::sleep_for(10ms);
    if (endCode != 0 && i == 9) code = endCode;
  }
  // All ways out of the loop pass here, so the published rate and block do not outlive the run.
  runningRate.exchange(0);
  runningBlock.exchange(0);
  return code;
}

}  // namespace

void ScriptedEngine::script(std::vector<Script> steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  steps_.assign(steps.begin(), steps.end());
}

int ScriptedEngine::run(const Options& options, bool safe) {
  Script step = Script::Play;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!steps_.empty()) {
      step = steps_.front();
      steps_.pop_front();
    }
    // Recorded before the step is acted out, so waitForCalls() wakes at the start of a run, not at
    // its end.
    calls_.push_back({options, safe});
  }
  changed_.notify_all();
  switch (step) {
    case Script::Missing:
      reportError("no active render device matches \"Phones\"");
      return kRunDevicesMissing;
    case Script::Fatal:
      reportError(
          "output is the virtual cable's input; choose your headphones as the output (Setup, or --output)");
      return kRunFatal;
    case Script::Lost:
      publishRunning(options, safe);
      return stream(kRunDeviceLost);
    case Script::Dropouts:
      publishRunning(options, safe);
      return stream(kRunSafeMode);
    case Script::Play:
      break;
  }
  publishRunning(options, safe);
  return stream(0);
}

std::vector<EngineCall> ScriptedEngine::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::size_t ScriptedEngine::callCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

bool ScriptedEngine::waitForCalls(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked first, so runs that started before the call count too.
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

ServiceHarness::ServiceHarness() {
  // Remembers whether the variable existed at all, since an unset and an empty one are restored
  // differently.
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
    oldRuntime_ = old;
    hadRuntime_ = true;
  }
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  world() = std::make_shared<EmptyWorld>();
  audio::setAudioBackend(world());
}

// The service thread is stopped and joined first, because it uses engine and the members that are
// torn down after it.
ServiceHarness::~ServiceHarness() {
  if (thread_.joinable()) {
    stopRequested.exchange(true);
    thread_.join();
  }
  client_.reset();
  audio::setAudioBackend(nullptr);
  world().reset();
  if (hadRuntime_)
    ::setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

std::string ServiceHarness::socketPath() const { return (dir.path() / "korvane-relay").string(); }

bool ServiceHarness::useSimWorld(const json& w) {
  std::string error;
  auto backend =
      korvane::audio::openSimWorld(w.dump(), (dir.path() / "world.json").string(), error);
  if (!backend) return false;
  // world() keeps its EmptyWorld, so failEnumerator() and soundServerDown() have no effect on the
  // simulated back end.
  audio::setAudioBackend(backend);
  return true;
}

void ServiceHarness::failEnumerator(bool fail) { world()->fail.store(fail); }

void ServiceHarness::soundServerDown(bool down) { world()->down.store(down); }

bool ServiceHarness::start(const Options& options) {
  finished_.store(false);
  thread_ = std::thread([this, options] {
    // exitCode_ is not atomic; join() reads it after the thread has ended, which orders the two
    // accesses.
    exitCode_ = runServiceWith(
        options, [this](IMMDeviceEnumerator*, const Options& o, bool safe,
                        std::chrono::steady_clock::time_point) { return engine.run(o, safe); });
    finished_.store(true);
  });
  client_ = std::make_unique<RpcClient>(socketPath(), 3000ms);
  return client_->connected();
}

int ServiceHarness::join() {
  if (thread_.joinable()) thread_.join();
  return exitCode_;
}

json ServiceHarness::call(const std::string& method, const json& params) {
  // Needs start() first, which creates client_.
  return client_->call(method, params);
}

std::string ServiceHarness::waitForState(const std::string& want,
                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string state;
  for (;;) {
    json reply = call("status");
    // An error reply, or the null of a failed call, has no result and reads as "(no status)";
    // polling goes on until the deadline.
    state = reply.contains("result") ? reply["result"].value("state", "") : "(no status)";
    if (state == want || std::chrono::steady_clock::now() >= deadline) return state;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace korvane::relay
