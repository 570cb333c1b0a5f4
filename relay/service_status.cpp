/*
 * Defines the process-wide flags, whose starting values mean that nothing runs and nothing is
 * requested, and fills in the status record once audio is running.
 */
#include "relay/service_status.h"

namespace korvane::relay {

std::atomic<bool> stopRequested{false};
std::atomic<bool> devicesChanged{false};
std::atomic<bool> restartRequested{false};
std::atomic<std::int32_t> testSignalMode{0};
std::atomic<std::int32_t> runningRate{0};
std::atomic<std::uint64_t> runningBlock{0};
std::atomic<ServiceStatus*> activeServiceStatus{nullptr};

void publishRunning(ServiceStatus& status, std::int32_t rate, nlohmann::json stats) {
  status.message = status.eqError;
  status.sampleRate = rate;
  status.state = "running";
  status.stats = std::move(stats);
}

}  // namespace korvane::relay
