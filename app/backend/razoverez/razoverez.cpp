/*
 * Starts, steers and stops one helper process, the tap, and keeps the latest status and error line
 * it prints. A start ends the tap held before, builds the command line, spawns the process and
 * hands its two output streams to detached reader threads, while its input stays in `child_` for
 * later control lines. The readers share `reader_state_` with the object; a run number and a
 * superseded flag keep readers of an earlier tap from touching the state of a newer one. The page
 * numbers its sources in its own order, the tap in command-line order, and `positions_` translates
 * between them.
 */
#include "app/backend/razoverez/razoverez.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/backend/lib/utf8.h"
#include "app/backend/relay/relay_client.h"
#include "audio-common/audio_bounds.h"

namespace korvane {
namespace {

// A status or error line longer than this ends the reader like the end of the stream.
constexpr std::size_t kMaxTapLine = 1 << 20;

// Turns a failed lock into an exception. In a statement such as `*lockOrEnd(x) = y` the lock is a
// temporary and is held until the statement ends.
template <class T>
typename Guarded<T>::Lock lockOrEnd(Guarded<T>& guarded) {
  auto lock = guarded.lock();
  if (!lock) throw std::runtime_error("RazoveRez lock poisoned");
  return std::move(*lock);
}

// The error_code overload makes a path that cannot be examined count as no file instead of
// throwing.
bool isFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Reads the lines of one of the tap's output streams and hands each to `onLine` (under the
// shared lock, only while `run` is the current run); `onEnd` likewise at the end.
void readLines(const std::shared_ptr<Guarded<TapShared>>& shared, std::uint64_t run,
               const std::shared_ptr<std::atomic<bool>>& superseded, ipc::Connection stream,
               const std::function<void(TapShared&, const std::string&)>& onLine,
               const std::function<void(TapShared&)>& onEnd) {
  ipc::LineReader reader(8192);
  std::string line;
  for (;;) {
    ipc::IoResult r =
        reader.readLine(stream, line, kMaxTapLine, ipc::Wait::whileRunning(superseded.get()));
    bool last = r.status == ipc::IoStatus::Eof;
    // Text left before the end of the stream without a line break is still delivered as a last
    // line; an end with nothing left, a timeout or an error leaves the loop.
    if (!r.ok() && !(last && !line.empty())) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!isValidUtf8(line)) break;
    auto lock = shared->lock();
    if (!lock) return;  // a poisoned lock ends the reader
    // Returns without `onEnd`: the end of an old tap must not clear `running` for the tap that
    // replaced it.
    if ((*lock)->run != run) return;
    onLine(**lock, line);
    if (last) break;
  }
  stream.close();
  auto lock = shared->lock();
  if (lock && (*lock)->run == run) onEnd(**lock);
}

}  // namespace

// Looks beside the relay program, so a relay that cannot be found fails the search for the tap
// too. The first candidate that is a regular file wins.
Outcome<std::string> find_razoverez_exe() {
  std::optional<std::string> relay = find_relay_exe();
  if (!relay) return Outcome<std::string>::failure(kTapNotFound);
  std::filesystem::path folder = std::filesystem::path(*relay).parent_path();
  std::vector<std::filesystem::path> candidates = {folder / "ovx_razoverez"};
  // In the build tree each program has a folder of its own.
  const std::filesystem::path build(KORVANE_BUILD_DIR);
  if (!build.empty() && folder == build / "relay") {
    candidates.push_back(build / "razoverez" / "ovx_razoverez");
  }
  for (const auto& tap : candidates) {
    if (isFile(tap)) return Outcome<std::string>::success(tap.string());
  }
  return Outcome<std::string>::failure(kTapNotFound);
}

// Gains reach the tap with one decimal: 2.26 becomes "2.3" and -6 becomes "-6.0".
std::string oneDecimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

Outcome<TapCommandLine> tapCommandLine(const std::vector<TapSource>& sources,
                                       const std::string& output,
                                       std::optional<std::uint8_t> cueLift,
                                       std::optional<bool> peakShield) {
  using R = Outcome<TapCommandLine>;
  if (sources.empty() || output.empty()) {
    return R::failure("choose at least one source and an output");
  }
  // The desktop source goes last on the command line, the others keep their page order. For the
  // page order desktop, app this gives `order` {1, 0}.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].kind != "desktop") order.push_back(i);
  }
  std::size_t desktops = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].kind == "desktop") {
      order.push_back(i);
      ++desktops;
    }
  }
  if (desktops > 1) return R::failure("only one desktop source");
  TapCommandLine line;
  // The inverse of `order`, indexed by page position. With desktop, app, chat `order` is {1, 2, 0}
  // and `positions` becomes {2, 0, 1}: the desktop source is number 2 for the tap.
  line.positions.resize(sources.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    line.positions[order[k]] = static_cast<std::uint32_t>(k);
  }
  for (std::size_t i : order) {
    const TapSource& s = sources[i];
    if (s.kind == "app" || s.kind == "game" || s.kind == "chat") {
      // The blank test uses a trimmed copy; the spec itself is passed on as given.
      if (trimWhiteSpace(s.spec).empty())
        return R::failure("pick an app for the " + s.kind + " source");
      line.args.push_back("--" + s.kind);
      line.args.push_back(s.spec);
    } else if (s.kind == "tuned" || s.kind == "desktop") {
      line.args.push_back("--" + s.kind);
    } else {
      return R::failure("unknown source kind " + s.kind);
    }
  }
  // Runs in page order, which is harmless because each gain names its source by the tap's number.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    line.args.push_back("--gain");
    line.args.push_back(std::to_string(line.positions[i]));
    line.args.push_back(oneDecimal(sources[i].gainDb));
  }
  line.args.push_back("--cuelift");
  // No value gives 0, and 130 is cut to 100.
  line.args.push_back(std::to_string(cueLift ? std::min<int>(*cueLift, 100) : 0));
  // The flag is added for an explicit false alone; no value and true give the same command line.
  if (peakShield && !*peakShield) line.args.push_back("--no-peakshield");
  line.args.push_back("--output");
  line.args.push_back(output);
  line.args.push_back("--json");
  return R::success(std::move(line));
}

// Undoes the reordering of tapCommandLine: with positions {2, 0, 1} the tap's list [app, chat,
// desktop] comes back as [desktop, app, chat]. Positions past the end of the list are skipped, so
// the result can be shorter than `positions`. Stats without a source array are returned unchanged.
Json sourcesInPageOrder(const Json& stats, const std::vector<std::uint32_t>& positions) {
  if (!stats.is_object()) return stats;
  auto it = stats.find("sources");
  if (it == stats.end() || !it->is_array()) return stats;
  Json out = stats;
  Json ordered = Json::array();
  for (std::uint32_t p : positions) {
    if (p < it->size()) ordered.push_back((*it)[p]);
  }
  out["sources"] = std::move(ordered);
  return out;
}

void read_status_lines(std::shared_ptr<Guarded<TapShared>> shared, std::uint64_t run,
                       std::shared_ptr<std::atomic<bool>> superseded, ipc::Connection out) {
  // The end of this stream is what marks the tap as no longer running. A line that is not JSON
  // leaves the earlier stats in place.
  readLines(
      shared, run, superseded, std::move(out),
      [](TapShared& s, const std::string& line) {
        try {
          s.stats = readJson(line);
        } catch (const Json::exception&) {
          // not a status line: skipped
        }
      },
      [](TapShared& s) { s.running = false; });
}

void read_error_lines(std::shared_ptr<Guarded<TapShared>> shared, std::uint64_t run,
                      std::shared_ptr<std::atomic<bool>> superseded, ipc::Connection err) {
  // Each line replaces the one before, so `error` holds the latest. The end of this stream does
  // not touch `running`.
  readLines(
      shared, run, superseded, std::move(err),
      [](TapShared& s, const std::string& line) { s.error = line; }, [](TapShared&) {});
}

RazoveRez::RazoveRez(ExeFinder findExe, TapTimings timings)
    : findExe_(std::move(findExe)),
      timings_(timings),
      reader_state_(std::make_shared<Guarded<TapShared>>()) {}

// The detached readers own a share of the state, so it stays valid for them after this object is
// gone.
RazoveRez::~RazoveRez() {
  // Readers of a tap still held end with it; the process itself is left to the exit hook.
  if (auto lock = reader_state_->lock()) (*lock)->superseded->store(true);
}

Outcome<void> RazoveRez::start(const std::vector<TapSource>& sources, const std::string& output,
                               std::optional<std::uint8_t> cueLift,
                               std::optional<bool> peakShield) {
  std::lock_guard<std::mutex> serial(starts_);
  // The old tap ends before the new arguments are checked, so a start that fails leaves no tap
  // running. `starts_` is held throughout, which keeps two starts, or a start and a stop, from
  // interleaving.
  stopHeld();
  paused_.store(false);
  Outcome<TapCommandLine> line = tapCommandLine(sources, output, cueLift, peakShield);
  if (!line.ok()) return Outcome<void>::failure(line.error());
  *lockOrEnd(positions_) = line.value().positions;
  Outcome<std::string> exe = findExe_();
  if (!exe.ok()) return Outcome<void>::failure(exe.error());

  SpawnOptions options;
  options.pipeStdio = true;
  // A tap must not outlive the application that started it (killed, or crashed): a restarted
  // application would start a second one beside it.
  options.endWithParent = true;
  Outcome<ChildProcess> process = ChildProcess::start(exe.value(), line.value().args, options);
  if (!process.ok()) return Outcome<void>::failure(process.error());
  Child child{std::move(process.value()), {}};
  child.input = child.process.takeStdin();
  ipc::Connection out = child.process.takeStdout();
  ipc::Connection err = child.process.takeStderr();
  if (!child.input.isOpen()) return Outcome<void>::failure("no stdin");
  if (!out.isOpen()) return Outcome<void>::failure("no stdout");
  if (!err.isOpen()) return Outcome<void>::failure("no stderr");

  std::uint64_t run = 0;
  std::shared_ptr<std::atomic<bool>> superseded;
  {
    auto shared = lockOrEnd(*reader_state_);
    // The flag ends an old reader's wait for input; the new run number below turns away a line it
    // had already read. Both change under the lock that readers take before they store anything.
    shared->superseded->store(true);
    shared->superseded = superseded = std::make_shared<std::atomic<bool>>(false);
    run = ++shared->run;
    shared->error.clear();
    shared->stats.reset();
    // Must be set before the readers start: a tap that exits at once has its reader clear it, and
    // setting it later would undo that.
    shared->running = true;
  }
  std::thread(read_status_lines, reader_state_, run, superseded, std::move(out)).detach();
  std::thread(read_error_lines, reader_state_, run, superseded, std::move(err)).detach();
  *lockOrEnd(child_) = std::move(child);
  return Outcome<void>::success();
}

void RazoveRez::stop() {
  std::lock_guard<std::mutex> serial(starts_);
  stopHeld();
}

// The caller holds `starts_`. The tap is asked to quit, then given time, then killed. The lock on
// `child_` is kept for the whole wait, so control, gain and heldPid block until the tap is gone.
void RazoveRez::stopHeld() {
  {
    auto slot = lockOrEnd(child_);
    if (slot->has_value()) {
      Child child = std::move(**slot);
      slot->reset();
      // A tap that does not take its input is not waited for here: it is ended below.
      (void)child.input.writeAll("quit\n", ipc::Wait::within(timings_.pollPause));
      child.input.close();
      bool ended = false;
      // Gives up after `exitPolls` tries; 20 polls with a pause of 50 ms, for example, allow about
      // one second.
      for (int poll = 0; poll < timings_.exitPolls && !ended; ++poll) {
        ended = child.process.tryWait().has_value();
        if (!ended) std::this_thread::sleep_for(timings_.pollPause);
      }
      if (!ended) child.process.kill();
      child.process.wait();
    }
  }
  // Cleared here as well, because the reader may not have reached the end of the stream yet.
  lockOrEnd(*reader_state_)->running = false;
}

// Callers hold the lock on `child_`, so lines from different threads do not mix. A status other
// than success, timeout or failure is reported with the text for a broken pipe.
Outcome<void> RazoveRez::writeLine(Child& child, const std::string& line) {
  ipc::IoResult r = child.input.writeAll(line + "\n", ipc::Wait::within(timings_.writeTimeout));
  if (r.ok()) return Outcome<void>::success();
  if (r.status == ipc::IoStatus::TimedOut)
    return Outcome<void>::failure(ipc::systemErrorText(ETIMEDOUT));
  if (r.status == ipc::IoStatus::Failed)
    return Outcome<void>::failure(ipc::systemErrorText(r.error));
  return Outcome<void>::failure(ipc::systemErrorText(EPIPE));
}

Outcome<void> RazoveRez::control(const std::string& what, std::int32_t value) {
  std::string line;
  if (what == "pause" || what == "peakshield") {
    line = what + (value != 0 ? " 1" : " 0");
  } else if (what == "cuelift") {
    // Out-of-range values are clamped, not refused: 140 is sent as "cuelift 100" and -3 as
    // "cuelift 0".
    line = "cuelift " + std::to_string(std::clamp<std::int32_t>(value, 0, 100));
  } else {
    return Outcome<void>::failure("unknown RazoveRez control " + what);
  }
  // The pause state is the user's wish: it is kept even when no tap runs to take it.
  if (what == "pause") paused_.store(value != 0);
  auto slot = lockOrEnd(child_);
  if (!slot->has_value()) return Outcome<void>::failure(kTapNotRunning);
  return writeLine(**slot, line);
}

// `index` counts in page order. With positions {2, 0, 1}, index 0 and -6.04 dB send "gain 2 -6.0".
// `child_` is locked before `positions_`; code that needs both must keep this order.
Outcome<void> RazoveRez::gain(std::uint64_t index, double gainDb) {
  auto slot = lockOrEnd(child_);
  if (!slot->has_value()) return Outcome<void>::failure(kTapNotRunning);
  std::uint32_t position = 0;
  {
    auto positions = lockOrEnd(positions_);
    if (index >= positions->size()) return Outcome<void>::failure("no such source");
    position = (*positions)[index];
  }
  // A level whose factor the tap cannot hold is a line it refuses without a word: the page must
  // not show it as set.
  const std::string level = oneDecimal(gainDb);
  // The rounded text is parsed back, so the check covers the number the tap will read.
  if (!audio::levelFits(std::strtod(level.c_str(), nullptr)))
    return Outcome<void>::failure(kTapGainOutOfRange);
  return writeLine(**slot, "gain " + std::to_string(position) + " " + level);
}

// Uses a separate short run of the program, so it works with or without a held tap and leaves that
// one alone.
Outcome<Json> RazoveRez::list_apps() {
  Outcome<std::string> exe = findExe_();
  if (!exe.ok()) return Outcome<Json>::failure(exe.error());
  Outcome<CapturedRun> run =
      runCaptured(exe.value(), {"--list-apps", "--json"}, timings_.listTimeout);
  if (!run.ok()) return Outcome<Json>::failure(run.error());
  try {
    return Outcome<Json>::success(readJson(run.value().out));
  } catch (const Json::exception& e) {
    return Outcome<Json>::failure(std::string("bad app list: ") + e.what());
  }
}

RazoveRezStatus RazoveRez::status() {
  RazoveRezStatus s;
  {
    auto shared = lockOrEnd(*reader_state_);
    s.running = shared->running;
    s.error = shared->error;
    s.stats = shared->stats;
  }
  // Taken after the state lock is released, so the two locks are not nested here.
  std::vector<std::uint32_t> positions = *lockOrEnd(positions_);
  if (s.stats) s.stats = sourcesInPageOrder(*s.stats, positions);
  return s;
}

// A tap that exited by itself still counts as held until the next stop or start.
std::optional<pid_t> RazoveRez::heldPid() {
  auto slot = lockOrEnd(child_);
  if (!slot->has_value()) return std::nullopt;
  return (*slot)->process.pid();
}

}  // namespace korvane
