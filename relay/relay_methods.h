#pragma once
// The relay's control methods: status, checks, startDiagnostic, diagnosticStatus, measure,
// getVolume, setVolume, listDevices, setConfig, setLive, setEq, restartAudio, shutdown.
//
// They act on the state of the running service (held by runService, reached through RelayState),
// on the process-wide flags of service_status.h and on the live control block. The pipe server
// runs them one at a time.
#include <atomic>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/options.h"
#include "relay/service_status.h"

namespace korvane::relay {

struct RelayState {
  ServiceStatus& status;
  std::mutex& configLock;     // guards serviceOptions
  Options& serviceOptions;    // the configuration every new engine run copies
  std::atomic<bool>& active;  // audio switched on
  std::atomic<bool>& safe;    // Audio Safe Mode
};

// One request line in, one reply line out (without its line end).
std::string handleRequest(RelayState& state, const std::string& line);

// The method table behind handleRequest: the answer, or RpcError / a standard exception.
nlohmann::json callRelayMethod(RelayState& state, const std::string& method,
                               const nlohmann::json& params);

// 10 log10(sum / count), or -200 when count is 0 or the mean is below 1e-20.
double powerDb(double sum, double count);

}  // namespace korvane::relay
