#pragma once
// The 18 commands of the user interface and their dispatcher.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/backend/lib/autostart.h"
#include "app/backend/lib/signed_feed.h"
#include "app/backend/lib/task_runtime.h"
#include "app/backend/lib/uninstall.h"
#include "app/backend/overlay/overlay_live.h"
#include "app/backend/razoverez/razoverez.h"
#include "app/backend/relay/relay_client.h"
#include "platform/shell/shell.h"

namespace korvane {

// The system programs and settings that the commands use; tests point them at their fakes.
struct CommandTools {
  std::string regExe = find_reg_exe();
  std::vector<TrustedFeedKey> feedKeys = trustedFeedKeys();
  std::string msiexecExe = find_msiexec_exe();
  std::string productCode = installerProductCode();
};

class CommandChannel {
 public:
  CommandChannel(std::shared_ptr<Relay> relay, Overlay overlay, std::shared_ptr<RazoveRez> tap,
                 TaskRuntime& runtime, CommandTools tools = {})
      : relay_(std::move(relay)),
        overlay_(std::move(overlay)),
        tap_(std::move(tap)),
        runtime_(runtime),
        tools_(std::move(tools)) {}

  // Takes over a call whose name is one of the 18 commands and answers it exactly once; false for
  // any other name (the shell then answers "Command NAME not found").
  bool invoke_handler(const shell::Call& call);

 private:
  void runSync(const shell::Call& call);
  void runAsync(const shell::Call& call);
  // The card and HUD commands, on the application the call came through.
  void runWindowCommand(const std::string& name, const Json& args, shell::App* app,
                        const std::shared_ptr<shell::Reply>& reply);
  // The blocking work of an async command, with its arguments read; none when the call has been
  // answered already.
  std::function<Outcome<Json>()> poolJob(const std::string& name, const Json& args,
                                         const std::shared_ptr<shell::Reply>& reply);

  std::shared_ptr<Relay> relay_;
  Overlay overlay_;
  std::shared_ptr<RazoveRez> tap_;
  TaskRuntime& runtime_;
  CommandTools tools_;
};

}  // namespace korvane
