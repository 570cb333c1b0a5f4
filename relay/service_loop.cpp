#include "relay/service_loop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "audio-common/console_ctrl.h"
#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/base/console.h"
#include "relay/device_watcher.h"
#include "relay/engine_run.h"
#include "relay/error_report.h"
#include "relay/parametric_eq.h"
#include "relay/pipe_server.h"
#include "relay/processor.h"
#include "relay/relay_methods.h"
#include "relay/service_status.h"

namespace korvane::relay {

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(100);

// Points activeServiceStatus at the service's status for as long as the service runs.
class ActiveStatus {
 public:
  explicit ActiveStatus(ServiceStatus& status) { activeServiceStatus.store(&status); }
  ~ActiveStatus() { activeServiceStatus.store(nullptr); }
  ActiveStatus(const ActiveStatus&) = delete;
  ActiveStatus& operator=(const ActiveStatus&) = delete;
};

// The device enumerator of the service and the watcher registered with it.
class WatchedEnumerator {
 public:
  WatchedEnumerator() = default;
  WatchedEnumerator(const WatchedEnumerator&) = delete;
  WatchedEnumerator& operator=(const WatchedEnumerator&) = delete;
  ~WatchedEnumerator() {
    if (enumerator && registered) enumerator->UnregisterEndpointNotificationCallback(&watcher);
  }
  void watch() {
    enumerator->RegisterEndpointNotificationCallback(
        &watcher);  // a failure only loses notifications
    registered = true;
  }

  DeviceWatcher watcher;  // declared first: the enumerator holding it is released before it ends
  audio::Held<IMMDeviceEnumerator> enumerator;
  bool registered = false;
};

void setState(ServiceStatus& status, const char* state) {
  std::lock_guard<std::mutex> lock(status.lock);
  status.state = state;
}

// Reads the --eq file once into the status: its text and name, or, when it cannot be read or
// does not parse, no text and the reason, which is reported and kept (it stays in the status
// message after audio starts, until an EQ is set over the pipe).
void readStartupEq(const std::string& path, ServiceStatus& status) {
  std::string text, reason;
  PeqSpec spec;
  if (!readEqText(path, text, &reason)) {
    text.clear();
  } else if (!parseParametricEq(text, spec, &reason)) {
    reason = path + ": " + reason;
    text.clear();
  } else {
    reason.clear();
  }
  if (!reason.empty()) reportError(reason);
  std::lock_guard<std::mutex> lock(status.lock);
  status.eqText = std::move(text);
  status.eqName = status.eqText.empty() ? std::string() : path;
  status.eqError = cutUtf8(reason, 511);
}

// Waits while the audio system does not answer (no sound server yet, or it went away): the state
// is "waiting" ("off" while audio is switched off) with the reason as the message, reported once
// per new reason, and the check is made again every 2 s, at once on a restart request. False
// when a stop was asked for meanwhile.
bool waitForAudioSystem(ServiceStatus& status, const std::atomic<bool>& active) {
  std::string why, reported;
  while (!stopRequested.load()) {
    if (audio::audioBackendAnswers(why)) return true;
    if (why != reported) {
      reportError(why);
      reported = why;
    }
    setState(status, active.load() ? "waiting" : "off");
    for (int i = 0; i < 20; ++i) {
      if (stopRequested.load() || restartRequested.load()) break;
      std::this_thread::sleep_for(kWaitStep);
    }
    restartRequested.exchange(false);
  }
  return false;
}

}  // namespace

int runService(const Options& options) {
  return runServiceWith(options, [](IMMDeviceEnumerator* enumerator, const Options& runOptions,
                                    bool safe, std::chrono::steady_clock::time_point loopStart) {
    return runEngine(enumerator, runOptions, safe, loopStart);
  });
}

int runServiceWith(const Options& options, const EngineRunner& engine) {
  ServiceStatus status;
  ActiveStatus activeStatus(status);
  std::mutex configLock;
  Options serviceOptions = options;
  serviceOptions.quiet = true;
  serviceOptions.seconds = 0;
  std::atomic<bool> active{!options.idle};
  std::atomic<bool> safe{options.safe};

  seedLiveControl(options, liveControl());

  // The EQ file is read here once; every engine run builds its equaliser from the text held in
  // the status, so the file is taken out of the runs' options (a file deleted later, or a flat
  // EQ set over the pipe, stays as it is).
  if (!options.eq.empty()) readStartupEq(options.eq, status);
  serviceOptions.eq.clear();

  // Cleared before the server starts, so that a shutdown sent as soon as it serves is kept.
  stopRequested.exchange(false);

  RelayState state{status, configLock, serviceOptions, active, safe};
  PipeServer server;
  std::string serveError;
  switch (server.start([&state](const std::string& line) { return handleRequest(state, line); },
                       &serveError)) {
    case PipeServer::StartResult::Started:
      break;
    case PipeServer::StartResult::AlreadyServing:
      std::fprintf(stderr, "error: another relay is already serving %s\n",
                   korvane::ipc::socketPath(kPipeName).c_str());
      return 1;
    case PipeServer::StartResult::Failed:
      std::fprintf(stderr, "error: cannot serve %s: %s\n",
                   korvane::ipc::socketPath(kPipeName).c_str(), serveError.c_str());
      return 1;
  }
  std::printf("serving on %s\n", server.path().c_str());
  std::fflush(stdout);

  SetConsoleCtrlHandler(audio::consoleCtrlHandler, TRUE);
  // A missing sound server is no reason to end: the service says so in its status and starts
  // as soon as one answers.
  if (!waitForAudioSystem(status, active)) {
    server.stop();
    return 0;
  }
  WatchedEnumerator devices;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IID_IMMDeviceEnumerator, devices.enumerator.outVoid());
  if (FAILED(hr) || !devices.enumerator) {
    devices.enumerator.reset();
    printHresultError("MMDeviceEnumerator", hr);
    server.stop();
    return 1;
  }
  devices.watch();
  const auto loopStart = std::chrono::steady_clock::now();

  while (!stopRequested.load()) {
    if (!active.load()) {
      setState(status, "off");
      restartRequested.exchange(false);
      std::this_thread::sleep_for(kWaitStep);
      continue;
    }
    if (!waitForAudioSystem(status, active)) break;
    if (!active.load()) continue;
    Options runOptions;
    {
      // A restart asked for before this copy is served by the run about to start; one asked
      // for after it (a setConfig racing the start) still ends that run.
      std::lock_guard<std::mutex> lock(configLock);
      restartRequested.exchange(false);
      runOptions = serviceOptions;
    }
    setState(status, "starting");
    const int code = engine(devices.enumerator.get(), runOptions, safe.load(), loopStart);
    if (stopRequested.load()) break;

    if (code == kRunSafeMode) {
      safe.exchange(true);
      continue;
    }
    if (code == kRunFatal || code == kRunDevicesMissing) {
      setState(status, code == kRunFatal ? "error" : "waiting");
      const long steps = code == kRunFatal ? 1000000 : 20;
      for (long i = 0; i < steps; ++i) {
        if (stopRequested.load() || restartRequested.load() || devicesChanged.load()) break;
        std::this_thread::sleep_for(kWaitStep);
      }
      restartRequested.exchange(false);
      devicesChanged.exchange(false);
    }
    // Stopped, device lost, restart: the next run starts at once.
  }

  server.stop();
  return 0;
}

}  // namespace korvane::relay
