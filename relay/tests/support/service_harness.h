#pragma once
// Runs the relay service in this process on a thread, with a scripted engine run in place of the
// real one, a private socket folder and a device world without devices (whose enumerator can be
// made to fail), and talks to it over its socket.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tests/support/temp_dir.h"
#include "relay/options.h"
#include "relay/tests/support/rpc_client.h"

namespace korvane::relay {

// What one scripted engine run does.
enum class Script {
  Play,      // reaches "running" and streams until a stop or restart request (code 0 or 4)
  Missing,   // devices missing: code 2, with an error message
  Fatal,     // code 1, with an error message
  Lost,      // reaches "running", then loses a device: code 3
  Dropouts,  // reaches "running", then too many dropouts: code 5
};

struct EngineCall {
  Options options;
  bool safe = false;
};

class ScriptedEngine {
 public:
  // Runs take the scripts in order; when they are used up every further run plays.
  void script(std::vector<Script> steps);
  int run(const Options& options, bool safe);

  std::vector<EngineCall> calls();
  std::size_t callCount();
  // Waits until at least n runs have started; false after the timeout.
  bool waitForCalls(std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Script> steps_;
  std::vector<EngineCall> calls_;
};

class ServiceHarness {
 public:
  ServiceHarness();
  ~ServiceHarness();  // shuts the service down if it still runs

  // Starts runServiceWith(options) on a thread; false when it did not begin serving.
  bool start(const Options& options);
  // Replaces the world without devices by a simulated world (before start).
  bool useSimWorld(const nlohmann::json& world);
  // Makes the next device enumerator creation fail (or succeed again; world without devices).
  void failEnumerator(bool fail);
  // Makes the world's sound server stop answering (or answer again).
  void soundServerDown(bool down);
  // Joins the service thread and answers its exit code.
  int join();
  bool running() const { return !finished_.load(); }

  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object());
  // The status field value after polling until it equals `want`; the last value seen otherwise.
  std::string waitForState(const std::string& want,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  std::string socketPath() const;
  ScriptedEngine engine;
  TempDir dir;

 private:
  std::string oldRuntime_;
  bool hadRuntime_ = false;
  std::thread thread_;
  std::atomic<bool> finished_{true};
  int exitCode_ = -1;
  std::unique_ptr<RpcClient> client_;
};

}  // namespace korvane::relay
