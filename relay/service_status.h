#pragma once
// The relay's process-wide flags and the status record of a running service.
//
// Every flag is written with an atomic exchange or store and read without a lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane::relay {

extern std::atomic<bool> stopRequested;     // ends both loops and every engine run
extern std::atomic<bool> devicesChanged;    // raised by DeviceWatcher
extern std::atomic<bool> restartRequested;  // raised by the restartAudio and setConfig methods
extern std::atomic<std::int32_t>
    testSignalMode;  // 0 off, 1 pink noise on all channels, 2 on the first only
extern std::atomic<std::int32_t> runningRate;  // processing rate of the running engine, 0 when none
extern std::atomic<std::uint64_t> runningBlock;  // its processing block in frames, 0 when none

// What the service reports through its `status` method. One per service run, reached through
// activeServiceStatus while the service runs.
struct ServiceStatus {
  std::mutex lock;  // guards every field below
  nlohmann::json stats =
      nlohmann::json::object();    // the latest engine statistics; kept after a run
  std::string state = "starting";  // "off", "starting", "waiting", "error", "running"
  std::string message;             // the last error text
  std::string eqText;              // the ParametricEQ text in force
  std::string eqName;   // the --eq file eqText was read from; empty for a text set over the pipe
  std::string eqError;  // why the --eq file is not in force; empty when it is or was replaced
  std::int32_t sampleRate = 48000;  // processing rate of the latest run
};

// Points at the running service's status; empty otherwise.
extern std::atomic<ServiceStatus*> activeServiceStatus;

// Marks the service's audio as running at `rate` with the run's route statistics. The error
// message is cleared, except that the reason why the --eq file is not in force stays. Call with
// status.lock held.
void publishRunning(ServiceStatus& status, std::int32_t rate, nlohmann::json stats);

}  // namespace korvane::relay
