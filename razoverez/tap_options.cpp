/*
 * Command-line words become options, start values of the flags and an ordered list of sources,
 * whose positions are the indices that --gain uses. parseTapOptions walks the words once, turning
 * process names into ids through the snapshot function it is given. Desktop capture is only noted
 * there; appendDesktopSource adds it last, once the final game process is known, and then applies
 * the gains that were kept back for it.
 */
#include "razoverez/tap_options.h"

#include <cmath>
#include <cstring>

#include "audio-common/number_text.h"
#include "audio-common/text_convert.h"

namespace korvane::razoverez {

const char* const kUsageText =
    "usage: ovx_razoverez --list-apps\n"
    "       ovx_razoverez [--game EXE|PID] [--chat EXE|PID] [--app EXE|PID] [--desktop] "
    "[--tuned]\n"
    "                     [--gain INDEX DB] [--cuelift 0..100] [--no-peakshield] [--silent] "
    "--output NAME [--seconds S] [--json]\n"
    "  stdin: gain INDEX DB | cuelift N | peakshield 0|1 | pause 0|1 | quit\n"
    "  --desktop  everything except the game (and this tool)\n"
    "  --tuned    the relay's processed headphone mix (Tuned); --game is the Clean game audio\n";

namespace {

// The relay's program, whose output the tuned source captures.
constexpr std::string_view kRelayExe = "ovx_relay.exe";

std::wstring lowerAscii(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

// With a = "game.exe" and b = "game" the sizes are 8 and 4, so the first 4 characters must equal b
// and the last 4 the suffix. The sizes are checked first, so no other ending passes.
bool sameWithOptionalExe(const std::wstring& a, const std::wstring& b) {
  static const std::wstring exe = L".exe";
  if (a == b) return true;
  if (a.size() == b.size() + exe.size())
    return a.compare(0, b.size(), b) == 0 && a.compare(b.size(), exe.size(), exe) == 0;
  if (b.size() == a.size() + exe.size())
    return b.compare(0, a.size(), a) == 0 && b.compare(a.size(), exe.size(), exe) == 0;
  return false;
}

class Parser {
 public:
  Parser(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
  bool more() const { return cursor_ + 1 < argc_; }
  std::string_view next() {
    // Past the end the answer is empty and the cursor stays put. A missing value therefore reads
    // as empty text: a final --game fails to resolve, and a final --output leaves the name empty
    // for the caller to refuse.
    if (cursor_ + 1 >= argc_) return {};
    ++cursor_;
    return argv_[cursor_] ? std::string_view(argv_[cursor_]) : std::string_view();
  }

 private:
  int argc_;
  const char* const* argv_;
  int cursor_ = 0;
};

}  // namespace

std::uint32_t resolveProcess(std::string_view text, const ProcessSnapshotter& snapshot) {
  // A text of digits is not looked up in the snapshot, so the id may belong to no running process.
  // An executable named "123" has to be written "123.exe".
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t pid = 0;
    for (char c : text) {
      pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so pid is at most 4294967295 before the next step and the
      // multiplication by 10 cannot overflow 64 bits.
      if (pid > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(pid);
  }
  if (text.empty()) return 0;
  const std::wstring wanted = lowerAscii(platform::toWide(text));
  std::vector<platform::ProcessSnapshotEntry> processes;
  // An empty function object counts like a snapshot that failed.
  if (!snapshot || !snapshot(processes)) return 0;
  for (const platform::ProcessSnapshotEntry& p : processes)
    if (sameWithOptionalExe(lowerAscii(platform::toWide(p.exeName)), wanted)) return p.pid;
  return 0;
}

std::optional<std::string> parseTapOptions(int argc, const char* const* argv, TapOptions& options,
                                           SourceList& sources, TapFlags& flags,
                                           const ProcessSnapshotter& snapshot) {
  options = TapOptions{};
  sources.clear();
  Parser args(argc, argv);
  // Clearing the list means a failed parse leaves no sources behind.
  auto fail = [&](std::string message) -> std::optional<std::string> {
    sources.clear();
    return message;
  };
  auto readInt = [](std::string_view text, std::int32_t& value) {
    return audio::readIntPrefix(text, value);
  };
  auto readDouble = [](std::string_view text, double& value) {
    return audio::readDoublePrefix(text, value);
  };

  while (args.more()) {
    const std::string_view word = args.next();
    if (word == "--list-apps") {
      options.listApps = true;
    } else if (word == "--game" || word == "--chat" || word == "--app") {
      const std::string value(args.next());
      const std::uint32_t pid = resolveProcess(value, snapshot);
      if (pid == 0) return fail("no running process '" + value + "'\n");
      // Each --game adds a source, but only the last one's process is remembered for the desktop
      // exclusion.
      if (word == "--game") options.gamePid = pid;
      addSource(sources, std::string(word.substr(2)) + " (" + value + ")", pid, true);
      if (word == "--game") sources.back()->cueLiftApplies = true;
    } else if (word == "--tuned") {
      const std::uint32_t pid = resolveProcess(kRelayExe, snapshot);
      if (pid == 0) return fail("--tuned: ovx_relay is not running\n");
      addSource(sources, "tuned (Korvane output)", pid, true);
      sources.back()->cueLiftApplies = true;
    } else if (word == "--test") {
      // Pid 0 makes the run start the noise generator instead of a capture.
      addSource(sources, "test (pink noise)", 0, true);
      sources.back()->cueLiftApplies = true;
    } else if (word == "--desktop") {
      options.desktop = true;
    } else if (word == "--gain") {
      std::int32_t index = 0;
      double db = 0.0;
      if (!readInt(args.next(), index)) return fail(kUsageText);
      if (!readDouble(args.next(), db)) return fail(kUsageText);
      // A level whose factor does not fit a float would make the mix infinite.
      const float gain = static_cast<float>(std::pow(10.0, db * 0.05));
      if (!std::isfinite(gain)) return fail(kUsageText);
      // A gain reaches a source only if that source came earlier on the line. A higher index is
      // kept for the desktop source alone; a negative one is accepted and has no effect.
      if (index >= 0 && static_cast<std::size_t>(index) < sources.size()) {
        sources[static_cast<std::size_t>(index)]->gain.store(gain);
      } else if (index >= 0) {
        options.laterGains.emplace_back(index, gain);
      }
    } else if (word == "--output") {
      options.output = std::string(args.next());
    } else if (word == "--seconds") {
      double seconds = 0.0;
      // Like the other numeric options, a value that cannot be read ends the parse with the usage
      // text.
      if (!readDouble(args.next(), seconds)) return fail(kUsageText);
      options.seconds = seconds;
    } else if (word == "--json") {
      options.json = true;
    } else if (word == "--cuelift") {
      std::int32_t n = 0;
      if (!readInt(args.next(), n)) return fail(kUsageText);
      // Out-of-range values are clamped, not refused: -5 becomes 0 and 250 becomes 100.
      flags.cueLift.store(n < 0 ? 0 : (n > 100 ? 100 : n));
    } else if (word == "--no-peakshield") {
      flags.peakShield.store(false);
    } else if (word == "--silent") {
      flags.silent.store(true);
    } else {
      return fail(kUsageText);
    }
  }
  return std::nullopt;
}

void appendDesktopSource(const TapOptions& options, SourceList& sources, std::uint32_t selfPid) {
  if (!options.desktop) return;
  // The size before appending is the index the desktop source will get: after one --game it is 1,
  // so an earlier "--gain 1 -20" applies to it.
  const std::size_t position = sources.size();
  // With includeTree false the pid names the process tree to leave out, not the one to capture.
  addSource(sources, "desktop", options.gamePid != 0 ? options.gamePid : selfPid, false);
  // Runs through all kept gains without stopping, so the last match wins.
  for (const auto& [index, gain] : options.laterGains)
    if (static_cast<std::size_t>(index) == position) sources.back()->gain.store(gain);
}

}  // namespace korvane::razoverez
