#include "app/backend/lib/command_channel.h"

#include <array>
#include <exception>

#include "app/backend/lib/command_args.h"

namespace korvane {
namespace {

enum class Kind { Sync, Async, Pool };

struct CommandInfo {
  std::string_view name;
  Kind kind;
};

constexpr std::array<CommandInfo, 18> kCommands = {{
    {"relay_call", Kind::Pool},
    {"relay_ensure", Kind::Pool},
    {"overlay_publish", Kind::Sync},
    {"overlay_url", Kind::Sync},
    {"toggle_hud", Kind::Async},
    {"set_hud_style", Kind::Async},
    {"open_card", Kind::Async},
    {"load_feed", Kind::Pool},
    {"razoverez_apps", Kind::Pool},
    {"razoverez_start", Kind::Pool},
    {"razoverez_stop", Kind::Pool},
    {"razoverez_control", Kind::Sync},
    {"razoverez_paused", Kind::Sync},
    {"razoverez_gain", Kind::Sync},
    {"razoverez_status", Kind::Sync},
    {"autostart_get", Kind::Sync},
    {"autostart_set", Kind::Sync},
    {"uninstall_start", Kind::Sync},
}};

const CommandInfo* findCommand(const std::string& name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Reads the arguments of a command whose body is not here yet, so that its argument errors are
// already the real ones. Answers the reading error, or the not-available text.
std::string readPendingArgs(const std::string& name, const Json& args) {
  ArgReader r(args, name);
  if (name == "set_hud_style") {
    r.text("query");
  } else if (name == "load_feed") {
    r.text("dir");
  } else if (name == "razoverez_start") {
    r.tapSources("sources");
    r.text("output");
    r.optionalByte("cueLift");
    r.optionalBoolean("peakShield");
  } else if (name == "razoverez_control") {
    r.text("what");
    r.int32("value");
  } else if (name == "razoverez_gain") {
    r.index("index");
    r.number("gainDb");
  }
  return r.failed() ? r.error() : notAvailableYet(name);
}

void answer(const std::shared_ptr<shell::Reply>& reply, const Outcome<Json>& outcome) {
  if (outcome.ok()) {
    reply->resolve(outcome.value());
  } else {
    reply->reject(outcome.error());
  }
}

}  // namespace

std::string notAvailableYet(std::string_view command) {
  return std::string(command) + " is not available yet";
}

bool CommandChannel::invoke_handler(const shell::Call& call) {
  const CommandInfo* info = findCommand(call.name);
  if (info == nullptr) return false;
  if (info->kind == Kind::Sync) {
    try {
      runSync(call);
    } catch (const std::exception& e) {
      call.reply->reject(std::string("command failed: ") + e.what());
    }
  } else {
    runAsync(call);
  }
  return true;
}

void CommandChannel::runSync(const shell::Call& call) {
  const std::string& name = call.name;
  if (name == "overlay_publish") {
    ArgReader r(call.args, name);
    std::string state = r.text("state");
    if (r.failed()) return call.reply->reject(r.error());
    if (!overlay_.live->publish(state)) return call.reply->reject("overlay lock poisoned");
    return call.reply->resolve(nullptr);
  }
  if (name == "overlay_url") return call.reply->resolve(overlay_url());
  if (name == "autostart_get") return call.reply->resolve(autostart_enabled(tools_.regExe));
  if (name == "autostart_set") {
    ArgReader r(call.args, name);
    bool on = r.boolean("on");
    if (r.failed()) return call.reply->reject(r.error());
    Outcome<bool> o = set_autostart(on, tools_.regExe);
    if (!o.ok()) return call.reply->reject(o.error());
    return call.reply->resolve(o.value());
  }
  call.reply->reject(readPendingArgs(name, call.args));
}

void CommandChannel::runAsync(const shell::Call& call) {
  auto relay = relay_;
  auto reply = call.reply;
  std::string name = call.name;
  Json args = call.args;
  TaskRuntime& runtime = runtime_;
  runtime_.spawn([relay, reply, name, args, &runtime] {
    if (name == "relay_call" || name == "relay_ensure") {
      ArgReader r(args, name);
      std::string method;
      Json params;
      std::vector<std::string> relayArgs;
      if (name == "relay_call") {
        method = r.text("method");
        params = r.any("params");
        if (params.is_null()) params = Json::object();
      } else {
        relayArgs = r.texts("args");
      }
      if (r.failed()) return reply->reject(r.error());
      runtime.spawnBlocking([relay, reply, name, method, params, relayArgs] {
        try {
          if (name == "relay_call") {
            answer(reply, relay->call(method, params));
          } else {
            Outcome<std::string> o = relay->ensure(relayArgs);
            if (o.ok())
              reply->resolve(o.value());
            else
              reply->reject(o.error());
          }
        } catch (...) {
          reply->reject(blockingFailureText(std::current_exception()));
        }
      });
      return;
    }
    reply->reject(readPendingArgs(name, args));
  });
}

}  // namespace korvane
