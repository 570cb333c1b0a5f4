#pragma once
// An in-memory shell for tests: it records windows, emitted events, tray and exit requests, and
// lets a test call commands as a page would and inject tray, shortcut and close events.

#include "platform/shell/shell.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace korvane::shell {

// The reply handle of one fake call: records every answer so that tests can check that a call
// was answered exactly once.
class FakeReply : public Reply {
 public:
  void resolve(Json value) override;
  void reject(std::string error) override;

  // Waits for the first answer; false when none came in time.
  bool wait(std::chrono::milliseconds timeout);
  bool ok();
  Json value();
  std::string error();
  int answers();

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  int answers_ = 0;
  bool ok_ = false;
  Json value_;
  std::string error_;
};

struct EmittedEvent {
  std::string name;
  Json payload;
};

class FakeShell;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeShell& shell, WindowOptions options)
      : shell_(shell), options_(std::move(options)) {}
  std::string label() const override { return options_.label; }
  Outcome<void> show() override;
  Outcome<void> hide() override;
  Outcome<void> unminimize() override;
  Outcome<void> setFocus() override;
  Outcome<void> close() override;
  Outcome<void> setInnerSize(double width, double height) override;
  Outcome<void> setPosition(double x, double y) override;
  Outcome<void> setIgnoreCursorEvents(bool ignore) override;
  Outcome<void> navigate(const std::string& url) override;
  std::optional<Monitor> currentMonitor() override;

  // What tests look at.
  WindowOptions options();
  bool visible();
  std::vector<std::string> operations();  // "show", "hide", "navigate URL", ...

 private:
  void record(std::string op);
  FakeShell& shell_;
  std::mutex mutex_;
  WindowOptions options_;
  std::vector<std::string> operations_;
};

class FakeShell : public App {
 public:
  explicit FakeShell(ShellSetup setup = {});

  // App
  std::shared_ptr<Window> window(const std::string& label) override;
  std::shared_ptr<Window> createWindow(const WindowOptions& options, std::string& error) override;
  Outcome<void> emitAll(const std::string& event, const Json& payload) override;
  bool requestExit(int code) override;
  Outcome<void> createTray(TraySpec spec) override;

  // Test side.
  Outcome<void> runSetup();
  std::shared_ptr<FakeReply> invoke(const std::string& name, Json args,
                                    const std::string& windowLabel = "main");
  std::vector<EmittedEvent> emitted();
  bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout);
  void clickTrayMenu(const std::string& itemId);
  void clickTrayIcon(const TrayIconEvent& event);
  void pressShortcut(bool pressed = true);
  std::optional<int> exitCode();
  std::vector<RunEvent> runEvents();
  std::optional<Monitor> monitor = Monitor{0, 0, 1920, 1080, 1.0};
  bool acceptExit = true;

 private:
  friend class FakeWindow;
  void windowClosed(const std::string& label);

  ShellSetup setup_;
  std::mutex mutex_;
  std::condition_variable eventsChanged_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<EmittedEvent> emitted_;
  std::optional<TraySpec> tray_;
  std::optional<int> exitCode_;
  std::vector<RunEvent> runEvents_;
};

}  // namespace korvane::shell
