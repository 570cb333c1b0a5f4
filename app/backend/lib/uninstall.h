#pragma once
// Uninstall: find the installer's entry among the uninstall entries of the registry and start
// the uninstaller it names, without waiting for it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/backend/lib/autostart.h"
#include "platform/shell/shell.h"

namespace korvane {

inline constexpr const char* kUninstallNotFound =
    "Korvane's uninstall entry was not found. Remove it with the package manager that installed it "
    "instead.";

// The installer's product code of this build (the build setting KORVANE_PRODUCT_CODE).
std::string installerProductCode();

// The installer tool `msiexec` beside the running program (started by this full path only).
std::string find_msiexec_exe();

struct UninstallTools {
  std::string regExe = find_reg_exe();
  std::string msiexecExe = find_msiexec_exe();
  std::string productCode = installerProductCode();
};

// The keys below ROOT\Software\Microsoft\Windows\CurrentVersion\Uninstall that hold a value
// whose data contain `search` (ignoring case), in the registry tool's order.
std::vector<std::string> find_uninstall_keys(const std::string& root, const std::string& search,
                                             const std::string& regExe = find_reg_exe());

// Starts the uninstaller; none on success, else the error text.
Outcome<void> start_uninstaller(const UninstallTools& tools = {});

// Waits `delay`, then asks the application to exit with code 0.
void quit_after_uninstall(shell::App& app,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(300));

// The command: starts the uninstaller and, when it started, quits the application 300 ms later
// on a thread of its own.
Outcome<void> uninstall_start(shell::App& app, const UninstallTools& tools = {});

}  // namespace korvane
