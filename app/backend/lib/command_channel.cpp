#include "app/backend/lib/command_channel.h"

#include <array>
#include <exception>

#include "app/backend/lib/card_hud.h"
#include "app/backend/lib/command_args.h"
#include "app/backend/lib/uninstall.h"
#include "app/backend/razoverez/razoverez_commands.h"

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

Outcome<Json> nullOr(const Outcome<void>& done) {
  return done.ok() ? Outcome<Json>::success(nullptr) : Outcome<Json>::failure(done.error());
}

void answer(const std::shared_ptr<shell::Reply>& reply, const Outcome<Json>& outcome) {
  if (outcome.ok()) {
    reply->resolve(outcome.value());
  } else {
    reply->reject(outcome.error());
  }
}

}  // namespace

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
  if (name == "razoverez_control") {
    ArgReader r(call.args, name);
    std::string what = r.text("what");
    std::int32_t value = r.int32("value");
    if (r.failed()) return call.reply->reject(r.error());
    return answer(call.reply, nullOr(tap_->control(what, value)));
  }
  if (name == "razoverez_paused") return call.reply->resolve(tap_->paused());
  if (name == "razoverez_gain") {
    ArgReader r(call.args, name);
    std::uint64_t index = r.index("index");
    double gainDb = r.number("gainDb");
    if (r.failed()) return call.reply->reject(r.error());
    return answer(call.reply, nullOr(tap_->gain(index, gainDb)));
  }
  if (name == "razoverez_status") return call.reply->resolve(razoverezStatusJson(tap_->status()));
  if (name == "autostart_get") return call.reply->resolve(autostart_enabled(tools_.regExe));
  if (name == "autostart_set") {
    ArgReader r(call.args, name);
    bool on = r.boolean("on");
    if (r.failed()) return call.reply->reject(r.error());
    Outcome<bool> o = set_autostart(on, tools_.regExe);
    if (!o.ok()) return call.reply->reject(o.error());
    return call.reply->resolve(o.value());
  }
  if (name == "uninstall_start") {
    if (call.app == nullptr) return call.reply->reject("no application window");
    UninstallTools tools{tools_.regExe, tools_.msiexecExe, tools_.productCode};
    return answer(call.reply, nullOr(uninstall_start(*call.app, tools)));
  }
  call.reply->reject(shell::commandNotFound(name));
}

void CommandChannel::runAsync(const shell::Call& call) {
  auto reply = call.reply;
  std::string name = call.name;
  Json args = call.args;
  shell::App* app = call.app;
  runtime_.spawn([this, reply, name, args, app] {
    if (name == "toggle_hud" || name == "open_card" || name == "set_hud_style") {
      return runWindowCommand(name, args, app, reply);
    }
    std::function<Outcome<Json>()> job = poolJob(name, args, reply);
    if (!job) return;  // answered already (an argument error, or a command without pool work)
    runtime_.spawnBlocking([reply, job] {
      try {
        answer(reply, job());
      } catch (...) {
        reply->reject(blockingFailureText(std::current_exception()));
      }
    });
  });
}

void CommandChannel::runWindowCommand(const std::string& name, const Json& args, shell::App* app,
                                      const std::shared_ptr<shell::Reply>& reply) {
  ArgReader r(args, name);
  std::string query = name == "set_hud_style" ? r.text("query") : "";
  if (r.failed()) return reply->reject(r.error());
  if (app == nullptr) return reply->reject("no application window");
  Outcome<bool> o = name == "toggle_hud"  ? toggle_hud_window(*app)
                    : name == "open_card" ? open_card_window(*app)
                                          : set_hud_style(*app, query);
  if (!o.ok()) return reply->reject(o.error());
  if (name == "toggle_hud") return reply->resolve(o.value());
  reply->resolve(nullptr);
}

std::function<Outcome<Json>()> CommandChannel::poolJob(const std::string& name, const Json& args,
                                                       const std::shared_ptr<shell::Reply>& reply) {
  using Job = std::function<Outcome<Json>()>;
  auto rejected = [&](const ArgReader& r) {
    reply->reject(r.error());
    return Job();
  };
  ArgReader r(args, name);
  auto relay = relay_;
  auto tap = tap_;
  if (name == "relay_call") {
    std::string method = r.text("method");
    Json params = r.any("params");
    if (params.is_null()) params = Json::object();
    if (r.failed()) return rejected(r);
    return [relay, method, params] { return relay->call(method, params); };
  }
  if (name == "relay_ensure") {
    std::vector<std::string> relayArgs = r.texts("args");
    if (r.failed()) return rejected(r);
    return [relay, relayArgs]() -> Outcome<Json> {
      Outcome<std::string> o = relay->ensure(relayArgs);
      if (!o.ok()) return Outcome<Json>::failure(o.error());
      return Outcome<Json>::success(o.value());
    };
  }
  if (name == "razoverez_start") {
    std::vector<TapSource> sources = r.tapSources("sources");
    std::string output = r.text("output");
    std::optional<std::uint8_t> cueLift = r.optionalByte("cueLift");
    std::optional<bool> peakShield = r.optionalBoolean("peakShield");
    if (r.failed()) return rejected(r);
    return [tap, sources, output, cueLift, peakShield] {
      return nullOr(tap->start(sources, output, cueLift, peakShield));
    };
  }
  if (name == "razoverez_stop") {
    return [tap] {
      tap->stop();
      return Outcome<Json>::success(nullptr);
    };
  }
  if (name == "razoverez_apps") return [tap] { return tap->list_apps(); };
  if (name == "load_feed") {
    std::string dir = r.text("dir");
    if (r.failed()) return rejected(r);
    return [dir, keys = tools_.feedKeys]() -> Outcome<Json> {
      Outcome<LoadedFeed> feed = load_signed_feed(dir, keys);
      if (!feed.ok()) return Outcome<Json>::failure(feed.error());
      return Outcome<Json>::success(loadedFeedJson(feed.value()));
    };
  }
  reply->reject(shell::commandNotFound(name));
  return Job();
}

}  // namespace korvane
