#pragma once
// The desktop shell on GTK 3 and WebKitGTK: windows by label holding web views, the page served
// from a custom URI scheme, the page-side bridge in the windows that may use it, app events, the
// tray, the global shortcut, the setup step and run events. Every operation may be called from
// any thread: it runs on the shell's thread (at once when already there, else handed over and
// waited for).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/outcome.h"
#include "platform/shell/shell.h"

namespace korvane::shell {

class X11HotKey;

// The origin of the application's own page.
inline constexpr const char* kPageScheme = "korvane";
inline constexpr const char* kPageOrigin = "korvane://app";

// One answer of the page's own origin.
struct PageAnswer {
  int status = 200;
  std::string bytes;
  std::string mimeType;
};

struct GtkShellConfig {
  std::string dataDir;   // the web views' data: local storage and the like, kept across starts
  std::string cacheDir;  // their caches
  WindowOptions mainWindow;
  int minWidth = 0;
  int minHeight = 0;
  double background[4] = {1, 1, 1, 1};     // RGBA 0..1, shown before the page paints
  std::string iconPng;                     // the windows' and the tray's icon
  std::vector<std::string> bridgeWindows;  // labels whose own pages get the bridge
  std::vector<std::string> bridgeGrants;   // the page-side window operations they may use
  std::function<PageAnswer(const std::string& path)> servePage;
  // Where the application's own page comes from: its own scheme, or in debug builds the page's
  // development server on this computer.
  std::string pageOrigin = kPageOrigin;
};

class GtkShell : public App {
 public:
  // Opens the display and prepares the web context; fails with a text when there is no display.
  // `hotKey` (may be null) is the global-shortcut facility that the shell registers when it runs.
  static std::unique_ptr<GtkShell> build(ShellSetup setup, GtkShellConfig config,
                                         std::shared_ptr<X11HotKey> hotKey, std::string& error);
  ~GtkShell() override;

  // Creates the main window, runs the setup step once, then the event loop on this thread until
  // an exit is requested; delivers the exit run events and answers the requested exit code.
  // A failing setup step answers 101 after writing its error on standard error.
  int run();

  // App
  std::shared_ptr<Window> window(const std::string& label) override;
  std::shared_ptr<Window> createWindow(const WindowOptions& options, std::string& error) override;
  Outcome<void> emitAll(const std::string& event, const Json& payload) override;
  bool requestExit(int code) override;
  Outcome<void> createTray(TraySpec spec) override;

  // Test hooks: a tray menu item chosen (through the real menu item) and an icon event, as the
  // system's tray would deliver them; which tray shows ("status-notifier", "status-icon").
  void injectTrayMenu(const std::string& itemId);
  void injectTrayIcon(const TrayIconEvent& event);
  std::string trayKind();
  // The bus name of the tray's StatusNotifier item ("" when none).
  std::string trayBusName();
  // The page's open dialog as "TITLE: TEXT" ("" when none), and its answer (OK or Cancel).
  std::string pageDialog();
  bool answerPageDialog(bool accept);
  // Runs `script` (an expression, may give a promise) in the page of window `label` and answers
  // its value as JSON text, or the error.
  Outcome<std::string> evaluate(const std::string& label, const std::string& script,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Saves a PNG of the whole screen (tests look at the windows), or of the window with this
  // label, its frame included.
  bool saveScreenshot(const std::string& path, const std::string& label = "");
  // The window's X11 id, for tests that drive it from outside; 0 when none.
  unsigned long xid(const std::string& label);
  bool runningOnShellThread() const;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::shell
