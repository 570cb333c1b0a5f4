#pragma once
// Engine runs on a simulated audio world, for tests: the world is written to a temporary folder,
// installed as the process's audio back end, and each run's output, errors and statistics are
// collected.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <filesystem>
#include "platform/audio/audio_backend.h"
#include "relay/options.h"

namespace korvane::relay {

struct ServiceStatus;

struct SimRun {
  int code = -1;
  std::string out;       // standard output of the run
  std::string err;       // standard error of the run
  nlohmann::json stats;  // the EngineStats the run left (runs as if under the service)
  std::string message;   // the status message the run left
  std::string state;     // the status state the run left
  double seconds = 0.0;  // wall time of the run
};

class SimEngine {
 public:
  explicit SimEngine(const nlohmann::json& world);
  ~SimEngine();
  SimEngine(const SimEngine&) = delete;
  SimEngine& operator=(const SimEngine&) = delete;

  // A file in the world's folder.
  std::string path(const std::string& name) const;
  bool ok() const { return backend_ != nullptr; }
  const std::string& error() const { return error_; }

  // One engine run. stopFirst: stopRequested is already set when the run starts, so it opens
  // everything, starts and joins its threads at once and returns.
  // prepare, when given, sets up the service status the run reports to before it starts.
  SimRun run(const Options& options, bool safe = false, bool stopFirst = false,
             const std::function<void(ServiceStatus&)>& prepare = {});

  audio::AudioBackend& backend() { return *backend_; }

 private:
  // In memory (/dev/shm) where there is one, so that writing the render recordings never stalls
  // the simulated devices on a busy disk.
  std::filesystem::path dir_;
  std::shared_ptr<audio::AudioBackend> backend_;
  std::string error_;
};

}  // namespace korvane::relay
