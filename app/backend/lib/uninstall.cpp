#include "app/backend/lib/uninstall.h"

#include <filesystem>
#include <thread>

#include "app/backend/lib/child_process.h"
#include "app/backend/lib/utf8.h"

#ifndef KORVANE_PRODUCT_CODE
#error "KORVANE_PRODUCT_CODE: the installer's product code"
#endif

namespace korvane {
namespace {

constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kProductName = "Korvane";

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string lastComponent(const std::string& key) {
  std::size_t slash = key.rfind('\\');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Starts the uninstaller and lets it run on its own. A program without a folder is looked up
// the usual way, as the entry's command line would be.
Outcome<void> launch(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.searchPath = program.find('/') == std::string::npos;
  Outcome<ChildProcess> child = ChildProcess::start(program, args, options);
  if (!child.ok()) return Outcome<void>::failure(child.error());
  return Outcome<void>::success();  // the child is reaped when it ends; nobody waits for it
}

// An entry found by the product code counts only when it is this product's own: named by the
// product code, or showing the product's name. Another product's entry that merely mentions the
// code never has its uninstaller run.
bool isOwnEntry(const std::string& key, const UninstallTools& tools) {
  if (asciiLower(lastComponent(key)) == asciiLower(tools.productCode)) return true;
  return reg_query_value(key, "DisplayName", tools.regExe) == std::string(kProductName);
}

}  // namespace

std::string installerProductCode() { return KORVANE_PRODUCT_CODE; }

std::string find_msiexec_exe() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return "./msiexec";
  return (self.parent_path() / "msiexec").string();
}

std::vector<std::string> find_uninstall_keys(const std::string& root, const std::string& search,
                                             const std::string& regExe) {
  std::string out =
      run_reg({"query", root + "\\" + kUninstallKey, "/s", "/f", search, "/d"}, regExe);
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t lf = out.find('\n', pos);
    std::string line = out.substr(pos, (lf == std::string::npos ? out.size() : lf) - pos);
    pos = lf == std::string::npos ? out.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HKEY_", 0) == 0) keys.emplace_back(trimWhiteSpace(line));
  }
  return keys;
}

Outcome<void> start_uninstaller(const UninstallTools& tools) {
  // First pass: the entry that holds the product code and a quoted uninstaller path.
  for (const char* root : {"HKCU", "HKLM"}) {
    for (const std::string& key : find_uninstall_keys(root, tools.productCode, tools.regExe)) {
      if (!isOwnEntry(key, tools)) continue;
      std::optional<std::string> command = reg_query_value(key, "UninstallString", tools.regExe);
      if (!command || command->empty() || command->front() != '"') continue;
      std::size_t close = command->find('"', 1);
      if (close == std::string::npos) continue;
      std::string program = command->substr(1, close - 1);
      return launch(program, splitWhiteSpace(std::string_view(*command).substr(close + 1)));
    }
  }
  // Second pass: an installation by the installer tool, under a key named by its product code.
  for (const char* root : {"HKCU", "HKLM"}) {
    for (const std::string& key : find_uninstall_keys(root, kProductName, tools.regExe)) {
      std::string keyName = lastComponent(key);
      if (reg_query_value(key, "DisplayName", tools.regExe) != std::string(kProductName)) continue;
      std::optional<std::string> command = reg_query_value(key, "UninstallString", tools.regExe);
      if (!command || asciiLower(*command).find("msiexec") == std::string::npos) continue;
      if (keyName.empty() || keyName.front() != '{') continue;
      return launch(tools.msiexecExe, {"/x", keyName});
    }
  }
  return Outcome<void>::failure(kUninstallNotFound);
}

void quit_after_uninstall(shell::App& app, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  (void)app.requestExit(0);
}

Outcome<void> uninstall_start(shell::App& app, const UninstallTools& tools) {
  if (Outcome<void> started = start_uninstaller(tools); !started.ok()) return started;
  std::thread([&app] { quit_after_uninstall(app); }).detach();
  return Outcome<void>::success();
}

}  // namespace korvane
