#include "app/backend/lib/autostart.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "app/backend/lib/child_process.h"
#include "app/backend/lib/utf8.h"

namespace korvane {
namespace {

// A registry tool that has not ended by then is stopped, so that no caller waits for ever.
constexpr std::chrono::seconds kRegTimeout{30};

}  // namespace

std::string find_reg_exe() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return "reg";  // fails to start: no folder, no PATH search
  return (self.parent_path() / "reg").string();
}

RegRun runRegTool(const std::string& regExe, const std::vector<std::string>& args) {
  RegRun run;
  Outcome<CapturedRun> r = runCaptured(regExe, args, kRegTimeout);
  if (!r.ok()) {
    run.startError = r.error();
    return run;
  }
  run.started = true;
  int status = r.value().waitStatus;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = toUtf8Lossy(r.value().out);
  run.err = toUtf8Lossy(r.value().err);
  return run;
}

std::string run_reg(const std::vector<std::string>& args, const std::string& regExe) {
  RegRun run = runRegTool(regExe, args);
  return run.started ? run.out : std::string();
}

std::optional<std::string> reg_query_value(const std::string& key, const std::string& name,
                                           const std::string& regExe) {
  std::string out = run_reg({"query", key, "/v", name}, regExe);
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t lf = out.find('\n', pos);
    std::string_view line(out.data() + pos, (lf == std::string::npos ? out.size() : lf) - pos);
    pos = lf == std::string::npos ? out.size() : lf + 1;
    line = trimWhiteSpace(line);
    if (line.substr(0, name.size()) != name) continue;
    std::string_view rest = trimWhiteSpace(line.substr(name.size()));
    std::string_view data;
    if (rest.substr(0, 13) == "REG_EXPAND_SZ") {
      data = rest.substr(13);
    } else if (rest.substr(0, 6) == "REG_SZ") {
      data = rest.substr(6);
    } else {
      return std::nullopt;
    }
    return std::string(trimWhiteSpace(data));
  }
  return std::nullopt;
}

bool autostart_enabled(const std::string& regExe) {
  RegRun run = runRegTool(regExe, {"query", kRunKey, "/v", kAutostartValue});
  return run.started && run.exitCode == 0;
}

Outcome<bool> set_autostart(bool on, const std::string& regExe, const std::string& selfExe) {
  RegRun run;
  if (on) {
    std::string exe = selfExe;
    if (exe.empty()) {
      std::error_code ec;
      exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
      if (ec) return Outcome<bool>::failure(ipc::systemErrorText(ec.value()));
    }
    std::string data = "\"" + exe + "\" --minimized";
    run = runRegTool(regExe,
                     {"add", kRunKey, "/v", kAutostartValue, "/t", "REG_SZ", "/d", data, "/f"});
  } else {
    run = runRegTool(regExe, {"delete", kRunKey, "/v", kAutostartValue, "/f"});
  }
  if (!run.started) return Outcome<bool>::failure(run.startError);
  if (run.exitCode == 0) return Outcome<bool>::success(autostart_enabled(regExe));
  if (!on && !autostart_enabled(regExe)) return Outcome<bool>::success(false);
  return Outcome<bool>::failure(std::string(trimWhiteSpace(run.err)));
}

}  // namespace korvane
