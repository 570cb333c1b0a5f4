#include "app/backend/app_run.h"

#include <glib-unix.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "app/backend/assets/embedded_assets.h"
#include "app/backend/lib/app_context.h"
#include "app/backend/lib/autostart.h"
#include "app/backend/lib/command_channel.h"
#include "app/backend/lib/known_folders.h"
#include "app/backend/lib/task_runtime.h"
#include "app/backend/lib/tray_setup.h"
#include "app/backend/lib/uninstall.h"
#include "app/backend/overlay/http_server.h"
#include "app/backend/overlay/overlay_live.h"
#include "app/backend/razoverez/razoverez_commands.h"
#include "app/backend/theme/popup_theme.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/x11_hotkey.h"

namespace korvane {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<AppContext> context;
  std::string error;
};

void* buildContextThread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The application context, built on a thread with an 8 MiB stack that is waited for.
AppContext buildContextOnBigStack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, buildContextThread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("error: creating the application context failed: " + job.error);
  return std::move(*job.context);
}

shell::GtkShellConfig shellConfig(const AppContext& context) {
  shell::GtkShellConfig c;
  std::string base = knownFolder("LOCALAPPDATA").value_or("/tmp") + "/" + context.identifier;
  c.dataDir = base + "/webview";
  c.cacheDir = base + "/webview-cache";
  c.mainWindow = context.mainWindow;
  c.minWidth = context.minWidth;
  c.minHeight = context.minHeight;
  for (int i = 0; i < 4; ++i) c.background[i] = context.background[i];
  c.iconPng = context.iconPng;
  c.bridgeWindows = context.bridgeWindows;
  c.bridgeGrants = context.bridgeGrants;
#ifdef KORVANE_DEV_PAGE_ORIGIN
  // Debug builds show the page of its development server (`npm run dev` in app/).
  c.pageOrigin = KORVANE_DEV_PAGE_ORIGIN;
#endif
  c.servePage = [](const std::string& path) {
    assets::ServedAsset a = assets::serve(path);
    return shell::PageAnswer{a.status, std::move(a.bytes), std::move(a.mimeType)};
  };
  return c;
}

// The former product's autostart value, through the registry tool.
AutostartStore formerAutostart() {
  static const std::string kFormerValue = "Brimvale";
  AutostartStore store;
  store.formerValueExists = [] {
    RegRun r = runRegTool(find_reg_exe(), {"query", kRunKey, "/v", kFormerValue});
    return r.started && r.exitCode == 0;
  };
  store.deleteFormerValue = [] {
    runRegTool(find_reg_exe(), {"delete", kRunKey, "/v", kFormerValue, "/f"});
  };
  store.setCurrentValue = [] {
    Outcome<bool> on = set_autostart(true);
    return on.ok() && on.value();
  };
  return store;
}

// The application, once the shell is built. A stop signal that comes earlier is caught at once
// and acted on when the event loop runs.
std::atomic<shell::App*> runningApp{nullptr};

gboolean onStopSignal(gpointer) {
  if (shell::App* app = runningApp.load()) app->requestExit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(const std::vector<std::string>& args, RunParts parts) {
  // 1. The uninstall switch.
  for (const std::string& arg : args) {
    if (arg != "--uninstall") continue;
    const Outcome<void> started =
        parts.startUninstaller ? parts.startUninstaller() : start_uninstaller();
    if (started.ok()) return 0;
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }

  // The stop signals end the application as the tray's Quit does.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, onStopSignal, nullptr);

  // 2, 3. The former product's data folders and autostart value.
  migrate_data_folders(knownFolder, std::cerr);
  migrate_autostart(parts.autostart.formerValueExists ? parts.autostart : formerAutostart());

  // 4. The shared objects.
  std::shared_ptr<Relay> relay = parts.relay ? parts.relay : std::make_shared<Relay>();
  Overlay overlay;
  std::shared_ptr<RazoveRez> tap = parts.tap ? parts.tap : std::make_shared<RazoveRez>();

  // 5. The loopback server; it lives until the process ends.
  LoopbackServer* server = nullptr;
  Outcome<int> listener = bindLoopback(OVERLAY_PORT);
  if (listener.ok()) {
    try {
      server = new LoopbackServer(listener.value(), overlay.live, overlay.control);
    } catch (const std::exception& e) {
      fatal(std::string("error: cannot start the loopback server's thread: ") + e.what());
    }
  } else {
    std::fprintf(stderr, "overlay port %d: %s\n", OVERLAY_PORT, listener.error().c_str());
  }
  (void)server;

  // 6. The pause hot key.
  std::shared_ptr<shell::X11HotKey> hotKey;
  Outcome<std::shared_ptr<shell::X11HotKey>> facility = shell::X11HotKey::open(kPauseShortcut);
  if (facility.ok()) {
    hotKey = facility.value();
  } else {
    std::fprintf(stderr, "pause hotkey unavailable: %s\n", facility.error().c_str());
  }

  // 7. The shell's parts.
  static TaskRuntime runtime;
  auto channel = std::make_shared<CommandChannel>(relay, overlay, tap, runtime);
  auto trayContext = std::make_shared<TrayContext>(TrayContext{args, relay, overlay});
  shell::ShellSetup setup;
  setup.popupCss = POPUP_THEME_CSS;
  if (hotKey) {
    setup.globalShortcut = kPauseShortcut;
    setup.onShortcut = [tap](bool pressed) {
      if (shell::App* app = runningApp.load()) on_pause_hotkey(*app, *tap, kPauseShortcut, pressed);
    };
  }
  setup.commandHandler = [channel](const shell::Call& call) {
    return channel->invoke_handler(call);
  };
  std::function<void(shell::App&)> onReady = parts.onReady;
  setup.setup = [trayContext, onReady](shell::App& app) -> Outcome<void> {
    Outcome<void> done = setup_app(app, trayContext);
    if (done.ok() && onReady) onReady(app);
    return done;
  };
  setup.windowEventHandler = hide_main_on_close;
  setup.runEventHandler = [tap, relay](shell::RunEvent event) {
    // The exit hook: the stream tap first, then the relay.
    if (event != shell::RunEvent::Exit) return;
    tap->stop();
    relay->shutdown();
  };

  // 8. The application context.
  AppContext context = buildContextOnBigStack();

  // 9. The shell.
  std::string error;
  std::unique_ptr<shell::GtkShell> app =
      shell::GtkShell::build(std::move(setup), shellConfig(context), hotKey, error);
  if (!app) fatal("error while building the app: " + error);

  runningApp = app.get();

  // 10. The event loop. The shell is not torn down afterwards: the process ends right after.
  int code = app->run();
  (void)app.release();
  return code;
}

}  // namespace korvane
