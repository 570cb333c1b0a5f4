/*
 * Sets up a simulated audio world in a temporary folder and drives runEngine() on it in the
 * calling thread. When the constructor fails, backend_ stays null and error_ says why, which run()
 * turns into a test failure. run() lends the engine a ServiceStatus of its own through
 * activeServiceStatus, sets the process-wide request flags, and copies the results out afterwards.
 */
#include "relay/tests/support/sim_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <unistd.h>

#include "platform/audio/sim_world.h"
#include "relay/engine_run.h"
#include "relay/service_status.h"

namespace korvane::relay {

SimEngine::SimEngine(const nlohmann::json& world) {
  std::error_code ec;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, ec) || access(base.c_str(), W_OK) != 0)
    base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "korvane-engine-XXXXXX").string();
  // mkdtemp writes the chosen name back into pattern; dir_ is set only after it worked, so the
  // destructor removes nothing after a failure.
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make a temporary folder";
    return;
  }
  dir_ = pattern;
  const std::string file = path("world.json");
  std::ofstream(file) << world.dump(2);
  backend_ = korvane::audio::openSimWorldFile(file, error_);
  if (backend_) audio::setAudioBackend(backend_);
}

SimEngine::~SimEngine() {
  audio::setAudioBackend(nullptr);
  if (backend_) korvane::audio::flushSimRecordings(*backend_);
  backend_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string SimEngine::path(const std::string& name) const { return (dir_ / name).string(); }

SimRun SimEngine::run(const Options& options, bool safe, bool stopFirst,
                      const std::function<void(ServiceStatus&)>& prepare) {
  SimRun r;
  IMMDeviceEnumerator* enumerator = nullptr;
  if (!backend_ || FAILED(backend_->createDeviceEnumerator(&enumerator)) || !enumerator) {
    ADD_FAILURE() << "no simulated enumerator: " << error_;
    return r;
  }
  ServiceStatus status;
  if (prepare) prepare(status);
  activeServiceStatus.store(&status);
  // Flags left over from an earlier run could end this one early, so all three are set before the
  // start.
  stopRequested.store(stopFirst);
  restartRequested.store(false);
  devicesChanged.store(false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  r.code = runEngine(enumerator, options, safe, start);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  // status lives in this stack frame, so the shared pointer to it must be cleared before the
  // function returns.
  activeServiceStatus.store(nullptr);
  stopRequested.store(false);
  enumerator->Release();
  korvane::audio::flushSimRecordings(*backend_);
  r.stats = status.stats;
  r.message = status.message;
  r.state = status.state;
  return r;
}

}  // namespace korvane::relay
