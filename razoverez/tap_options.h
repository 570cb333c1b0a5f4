#pragma once
// The stream tap's command line: options, the source list they build, and the usage text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/process_snapshot.h"
#include "razoverez/mix_source.h"
#include "razoverez/tap_flags.h"

namespace korvane::razoverez {

struct TapOptions {
  bool listApps = false;
  bool json = false;
  double seconds = 0.0;  // > 0: end at the first status line at least this long after the start
  std::string output;    // the render device's name, as passed (UTF-8)
  bool desktop = false;
  std::uint32_t gamePid = 0;  // the process of the last --game
  // The --gain options whose index named no source yet (index, factor), in command-line order.
  // The last one whose index is the desktop source's position gives that source's gain.
  std::vector<std::pair<std::int32_t, float>> laterGains;
};

// The 466 bytes of the usage text, six lines.
extern const char* const kUsageText;

// Takes a snapshot of the processes; false when none can be taken.
using ProcessSnapshotter = std::function<bool(std::vector<platform::ProcessSnapshotEntry>&)>;

// The process id that the text names: an all-digit text is the id itself (0 and values beyond 32
// bits name none); any other text is an executable's file name, compared without regard to the
// case of A-Z and with or without a trailing ".exe" on either side. The first matching process in
// the snapshot wins; 0 when none matches or no snapshot can be taken.
std::uint32_t resolveProcess(std::string_view text, const ProcessSnapshotter& snapshot);

// Reads the command line (argv[0] is skipped) into options, sources and the start values of
// flags. Answers the error message to write on standard error (exit code 2), or nothing.
std::optional<std::string> parseTapOptions(int argc, const char* const* argv, TapOptions& options,
                                           SourceList& sources, TapFlags& flags,
                                           const ProcessSnapshotter& snapshot);

// After parsing (not for a listing run): appends the desktop source when --desktop was given,
// excluding the last game's tree, or this program's own (selfPid) without a game.
void appendDesktopSource(const TapOptions& options, SourceList& sources, std::uint32_t selfPid);

}  // namespace korvane::razoverez
