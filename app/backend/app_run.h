#pragma once
// The start-up and exit of the desktop application.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/backend/lib/migration.h"
#include "app/backend/razoverez/razoverez.h"
#include "app/backend/relay/relay_client.h"
#include "platform/base/outcome.h"
#include "platform/shell/shell.h"

namespace korvane {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// What `run` takes from the parts of the application that come with their own modules, and
// what tests replace.
struct RunParts {
  // Starts the installer's uninstaller (the --uninstall switch): none, or the error text; empty:
  // start_uninstaller.
  std::function<Outcome<void>()> startUninstaller;
  // The registry operations of the autostart migration; empty: through the registry tool.
  AutostartStore autostart;
  // The relay and the stream tap; made by `run` when empty.
  std::shared_ptr<Relay> relay;
  std::shared_ptr<RazoveRez> tap;
  // Called on the shell's thread once the setup step succeeded (tests).
  std::function<void(shell::App&)> onReady;
};

// The application from start to end; answers the process's exit code (0 for every normal exit,
// 1 for a failed --uninstall, 101 for a fatal start-up error).
int run(const std::vector<std::string>& args, RunParts parts = {});

}  // namespace korvane
