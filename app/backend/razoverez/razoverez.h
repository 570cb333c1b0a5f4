#pragma once
// The stream mix: at most one running ovx_razoverez, started with the page's sources, driven by
// control lines on its standard input and read through its status and error lines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/backend/lib/child_process.h"
#include "app/backend/lib/command_args.h"
#include "app/backend/lib/guarded.h"
#include "platform/base/json_text.h"
#include "platform/base/outcome.h"

namespace korvane {

// An operation's error text; none on success.

// What the reader threads of a run write, and razoverez_status reports.
struct TapShared {
  bool running = false;
  std::string error;
  std::optional<Json> stats;
  // Which start the values belong to: a reader of an earlier run changes nothing.
  std::uint64_t run = 0;
  // Set when a later start takes over, so that the earlier run's readers end.
  std::shared_ptr<std::atomic<bool>> superseded = std::make_shared<std::atomic<bool>>(false);
};

struct RazoveRezStatus {
  bool running = false;
  std::string error;
  std::optional<Json> stats;  // sources in the page's order
};

struct TapTimings {
  int exitPolls = 20;                            // polls for the tap's own exit after "quit"
  std::chrono::milliseconds pollPause{50};       // pause after each poll that finds it running
  std::chrono::milliseconds writeTimeout{5000};  // a control line the tap does not take fails
  std::chrono::milliseconds listTimeout{30000};  // an application listing that does not end
};

// The stream-tap program beside the relay program.
Outcome<std::string> find_razoverez_exe();

inline constexpr const char* kTapNotFound = "ovx_razoverez not found next to ovx_relay";
inline constexpr const char* kTapNotRunning = "RazoveRez is not running";
// A gain whose linear factor does not fit a float: the tap would not apply it.
inline constexpr const char* kTapGainOutOfRange = "gain out of range";

// The command line of a start: the arguments and, for each of the page's sources, its position
// in the tap's own order. Fails with the check's text.
struct TapCommandLine {
  std::vector<std::string> args;
  std::vector<std::uint32_t> positions;
};
Outcome<TapCommandLine> tapCommandLine(const std::vector<TapSource>& sources,
                                       const std::string& output,
                                       std::optional<std::uint8_t> cueLift,
                                       std::optional<bool> peakShield);

// `value` with exactly one digit after the decimal point (-6 as "-6.0").
std::string oneDecimal(double value);

// `stats` with its `sources` array put into the page's order: entry i is the tap's source at
// positions[i]; positions beyond the array are left out. Anything else passes unchanged.
Json sourcesInPageOrder(const Json& stats, const std::vector<std::uint32_t>& positions);

class RazoveRez {
 public:
  using ExeFinder = std::function<Outcome<std::string>()>;

  explicit RazoveRez(ExeFinder findExe = find_razoverez_exe, TapTimings timings = {});
  ~RazoveRez();
  RazoveRez(const RazoveRez&) = delete;
  RazoveRez& operator=(const RazoveRez&) = delete;

  // Stops a running tap, clears `paused`, checks the sources and starts the tap with its two
  // readers. Starts run one at a time.
  Outcome<void> start(const std::vector<TapSource>& sources, const std::string& output,
                      std::optional<std::uint8_t> cueLift, std::optional<bool> peakShield);
  // Sends "quit", gives the tap about a second to end, then ends it; `running` turns false.
  void stop();
  // "pause", "peakshield" (1 or 0) or "cuelift" (0..100).
  Outcome<void> control(const std::string& what, std::int32_t value);
  // The gain line for the page's source `index`; a level the tap cannot apply is refused here.
  Outcome<void> gain(std::uint64_t index, double gainDb);
  // The tap's application list (its JSON output, unchanged).
  Outcome<Json> list_apps();

  RazoveRezStatus status();
  bool paused() const { return paused_.load(); }

  // Test view: the process id of the tap held, if any.
  std::optional<pid_t> heldPid();

 private:
  struct Child {
    ChildProcess process;
    ipc::Connection input;
  };
  void stopHeld();
  Outcome<void> writeLine(Child& child, const std::string& line);

  ExeFinder findExe_;
  TapTimings timings_;
  std::shared_ptr<Guarded<TapShared>> reader_state_;
  Guarded<std::optional<Child>> child_;
  Guarded<std::vector<std::uint32_t>> positions_;
  std::atomic<bool> paused_{false};
  std::mutex starts_;  // held for a whole start or stop, so two starts never both spawn
};

// Reader thread bodies: the tap's standard output (status lines) and standard error (error
// lines) of run `run`, until the stream ends or a later start takes over.
void read_status_lines(std::shared_ptr<Guarded<TapShared>> shared, std::uint64_t run,
                       std::shared_ptr<std::atomic<bool>> superseded, ipc::Connection out);
void read_error_lines(std::shared_ptr<Guarded<TapShared>> shared, std::uint64_t run,
                      std::shared_ptr<std::atomic<bool>> superseded, ipc::Connection err);

}  // namespace korvane
