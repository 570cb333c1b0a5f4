// The whole start-up and exit in this process under a display: the real shell with the page of
// the asset table, a scripted relay behind a relay process that this application started, and
// the stand-in stream tap. Skipped without a display (the desktop stage runs it under Xvfb).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/backend/app_run.h"
#include "app/backend/overlay/http_server.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/tests/support/x11_tools.h"
#include "platform/tests/support/file_text.h"
#include "support/fake_relay.h"
#include "support/fake_tap.h"
#include "support/test_folders.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string relayProgram;  // a stand-in relay process: it only waits
std::optional<std::string> findStandInRelay() { return relayProgram; }

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

}  // namespace

TEST(KorvaneDesktop, TrayQuitStopsTheStreamTapBeforeTheRelay) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
  // Held until the test has ended the application (and with it its server on 47800).
  struct PortLock {
    int fd = ::open("/tmp/korvane-port-47800.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    PortLock() {
      if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~PortLock() {
      if (fd >= 0) ::close(fd);
    }
  } lock;
  ASSERT_GE(lock.fd, 0);
  // The tests take the lock before they bind the port; a program outside them may hold it.
  Outcome<int> probe = bindLoopback(OVERLAY_PORT);
  if (!probe.ok()) GTEST_SKIP() << "port 47800 is held outside the tests: " << probe.error();
  ::close(probe.value());

  PrivateRuntimeDir runtime;
  TempFolder home;
  SystemTraySelection tray;  // a desktop with a tray: --minimized and close hide the window
  for (const char* v : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "XDG_CONFIG_HOME"}) {
    ::setenv(v, (home / v).c_str(), 1);
  }
  fs::create_directories(home / "APPDATA/app.brimvale.desktop");
  writeFile(home / "APPDATA/app.brimvale.desktop/kept", "former");
  relayProgram = home / "relay";
  writeScript(relayProgram, "exec sleep 60\n");
  FakeTapDir tapDir;

  RunParts parts;
  parts.relay =
      std::make_shared<Relay>(ipc::socketPath(kRelaySocketName), RelayTimings{}, findStandInRelay);
  parts.tap = std::make_shared<RazoveRez>(fakeTapFinder());
  std::promise<shell::GtkShell*> ready;
  parts.onReady = [&ready](shell::App& app) {
    ready.set_value(dynamic_cast<shell::GtkShell*>(&app));
  };
  std::shared_ptr<Relay> relay = parts.relay;

  int code = -1;
  shell::GtkShell* app = nullptr;
  std::thread main([&] { code = run({"korvane", "--minimized"}, std::move(parts)); });
  // However the test ends, the application quits (stopping its children: the relay stand-in and
  // the stream tap) before the port lock is given up.
  struct QuitOnExit {
    std::thread& main;
    shell::GtkShell*& app;
    ~QuitOnExit() {
      if (!main.joinable()) return;
      if (app) app->injectTrayMenu("quit");
      main.join();
    }
  } quitOnExit{main, app};
  app = ready.get_future().get();
  ASSERT_NE(app, nullptr);
  auto page = [app](const std::string& script) {
    Outcome<std::string> r = app->evaluate("main", script);
    return r.ok() ? r.value() : "error: " + r.error();
  };

  // The migration ran before the shell; the page came from the asset table.
  EXPECT_EQ(fileText(home / "APPDATA/app.korvane.desktop/kept"), "former");
  EXPECT_TRUE(waitFor([&] { return page("location.href") == "\"korvane://app/index.html\""; }));
  EXPECT_TRUE(waitFor(
      [&] { return page("document.querySelector('#root').childElementCount > 0") == "true"; }));
  // --minimized: the main window is hidden; the tray's left click brings it back.
  EXPECT_EQ(page("document.visibilityState"), "\"hidden\"");
  app->injectTrayIcon({shell::TrayIconEvent::Kind::Click, "left", shell::TrayIconEvent::State::Up});
  EXPECT_TRUE(waitFor([&] { return page("document.visibilityState") == "\"visible\""; }));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app->saveScreenshot(std::string(KORVANE_BUILD_DIR) + "/korvane-main-window.png"));

  // The page asks for the relay when it opens: the stand-in process is started and the scripted
  // relay answers for it. When the exit hook's shutdown arrives, the tap must have had "quit".
  std::atomic<int> shutdownAfterQuit{-1};
  FakeRelay fake(ipc::socketPath(kRelaySocketName), [&](const std::string& line, int) {
    if (line.find(R"("method":"shutdown")") != std::string::npos) {
      auto in = tapDir.input();
      shutdownAfterQuit = std::find(in.begin(), in.end(), "quit") != in.end() ? 1 : 0;
    }
    return FakeAction::reply(R"({"id":0,"jsonrpc":"2.0","result":{"running":false}})");
  });
  ASSERT_TRUE(waitFor([&] { return relay->hasChild(); }));

  // A stream tap started by the page's command, through the bridge.
  EXPECT_EQ(page("__KORVANE_SHELL__.invoke('razoverez_start', {sources: [{kind: 'desktop', spec: "
                 "'', gainDb: 0}], output: 'Headphones', cueLift: 0, peakShield: true})"),
            "null");
  ASSERT_TRUE(waitFor([&] { return tapDir.alive() == 1; }));

  // The tray's HUD item opens the Live Tune page of the loopback server, in the style the page
  // sent at its start, over the main window at the card layout's place (1920 x 1080 screen):
  // 300 x 150 at (1600, 20).
  app->injectTrayMenu("hud");
  auto hud = [app](const std::string& script) {
    Outcome<std::string> r = app->evaluate("hud", script);
    return r.ok() ? r.value() : "error: " + r.error();
  };
  EXPECT_TRUE(waitFor([&] {
    return hud("location.href + ' ' + document.readyState") ==
           "\"http://127.0.0.1:47800/hud?layout=card&bg=90 complete\"";
  })) << hud("location.href + ' ' + document.readyState");
  EXPECT_EQ(hud("typeof window.__KORVANE_SHELL__"), "\"undefined\"");
  EXPECT_EQ(hud("[innerWidth, innerHeight, screenX, screenY]"), "[300,150,1600,20]");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app->saveScreenshot(std::string(KORVANE_BUILD_DIR) + "/korvane-hud.png"));
  app->injectTrayMenu("hud");
  EXPECT_TRUE(waitFor([&] { return !app->window("hud"); }));

  app->injectTrayMenu("quit");
  main.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shutdownAfterQuit.load(), 1);
  EXPECT_EQ(tapDir.alive(), 0);
}
