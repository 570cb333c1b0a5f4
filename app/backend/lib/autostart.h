#pragma once
// Start with the desktop: the value "Korvane" of the current user's Run key, read and written
// only by running the registry tool `reg`; and the two small helpers of that tool that the
// uninstall search also uses.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/outcome.h"

namespace korvane {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kAutostartValue = "Korvane";

// The registry tool `reg` beside the running program. It is always started by this full path,
// never looked up in PATH, so that a program planted elsewhere cannot be run in its place.
std::string find_reg_exe();

// One finished run of the registry tool.
struct RegRun {
  bool started = false;
  std::string startError;  // the system error text when it could not be started
  int exitCode = -1;       // -1 when it ended by a signal
  std::string out;         // standard output and error, as UTF-8 (invalid bytes replaced)
  std::string err;
};

// Runs the tool at `regExe` with `args`, standard input empty, and waits for its end.
RegRun runRegTool(const std::string& regExe, const std::vector<std::string>& args);

// The tool's standard output for `args`; empty when it cannot be started.
std::string run_reg(const std::vector<std::string>& args,
                    const std::string& regExe = find_reg_exe());

// The data of the REG_SZ or REG_EXPAND_SZ value `name` of `key` (unexpanded); none when the
// value is missing, of another type, or the tool cannot run.
std::optional<std::string> reg_query_value(const std::string& key, const std::string& name,
                                           const std::string& regExe = find_reg_exe());

// Whether the tool finds the autostart value (its data are not compared).
bool autostart_enabled(const std::string& regExe = find_reg_exe());

// Writes (on) or deletes (off) the autostart value and answers the state read back, or an error
// text. `selfExe` is the program that the value starts; empty: the running program.
Outcome<bool> set_autostart(bool on, const std::string& regExe = find_reg_exe(),
                            const std::string& selfExe = {});

}  // namespace korvane
