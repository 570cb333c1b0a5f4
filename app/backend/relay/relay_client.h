#pragma once
// The application's one connection to the audio relay's JSON-RPC service, and the relay process
// that this application started, if any.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/backend/lib/child_process.h"
#include "app/backend/lib/guarded.h"
#include "platform/base/json_text.h"
#include "platform/base/outcome.h"
#include "platform/ipc/local_socket.h"

namespace korvane {

// The name of the relay's socket (its path follows the local-socket rule).
inline constexpr const char* kRelaySocketName = "korvane-relay";

struct RelayTimings {
  std::chrono::milliseconds connectWindow{500};  // retry a missing or busy socket this long
  std::chrono::milliseconds connectRetry{50};
  std::chrono::milliseconds replyTimeout{10000};  // a relay that never answers fails the call
  std::chrono::milliseconds ensureWindow{5000};
  std::chrono::milliseconds ensurePoll{100};
  std::chrono::milliseconds shutdownWindow{2000};
  std::chrono::milliseconds shutdownPoll{50};
};

// The relay program: $OVX_RELAY_EXE as given, else ovx_relay beside the running executable, else
// the one in the build tree; the first existing file of the last two.
std::optional<std::string> find_relay_exe();

class Relay {
 public:
  using ExeFinder = std::optional<std::string> (*)();

  Relay();
  explicit Relay(std::string socketPath, RelayTimings timings = {},
                 ExeFinder findExe = find_relay_exe);

  // Sends one request and answers the reply's `result` (null when it has none) or an error text.
  Outcome<Json> call(const std::string& method, Json params);
  // "running" when a relay answers `status`; else starts one with --serve ARGS and answers
  // "started" once it answers.
  Outcome<std::string> ensure(const std::vector<std::string>& args);
  // Stops the relay that this application started (none: nothing happens).
  void shutdown();

  const std::string& socketPath() const { return socketPath_; }
  // Test view: whether a started relay is kept.
  bool hasChild();
  // Test hook: marks the connection lock as left by a failed holder.
  void poisonConnectionForTest() { connection_.poison(); }

 private:
  struct Connection {
    ipc::Connection socket;
    ipc::LineReader reader{8192};
  };
  // Connects into `slot`, retrying a missing or busy socket until `deadline`; 0 or the errno.
  int connectWithin(std::optional<Connection>& slot,
                    std::chrono::steady_clock::time_point deadline);
  std::string socketPath_;
  RelayTimings timings_;
  ExeFinder findExe_;
  Guarded<std::optional<Connection>> connection_;
  Guarded<std::optional<ChildProcess>> child_;
  std::atomic<std::uint64_t> nextId_{0};
};

// Body of the thread behind the tray's "Restart audio": asks the relay to restart its audio.
void restart_audio_worker(std::shared_ptr<Relay> relay);

// The request line of one call (without its line feed).
std::string relayRequestLine(std::uint64_t id, const std::string& method, const Json& params);

}  // namespace korvane
