#include "app/backend/lib/fake_shell.h"

namespace korvane::shell {

// --- FakeReply ----------------------------------------------------------------------------------

void FakeReply::resolve(Json value) {
  std::lock_guard<std::mutex> l(mutex_);
  if (answers_++ == 0) {
    ok_ = true;
    value_ = std::move(value);
  }
  answered_.notify_all();
}

void FakeReply::reject(std::string error) {
  std::lock_guard<std::mutex> l(mutex_);
  if (answers_++ == 0) {
    ok_ = false;
    error_ = std::move(error);
  }
  answered_.notify_all();
}

bool FakeReply::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  return answered_.wait_for(l, timeout, [&] { return answers_ > 0; });
}

bool FakeReply::ok() {
  std::lock_guard<std::mutex> l(mutex_);
  return ok_;
}

Json FakeReply::value() {
  std::lock_guard<std::mutex> l(mutex_);
  return value_;
}

std::string FakeReply::error() {
  std::lock_guard<std::mutex> l(mutex_);
  return error_;
}

int FakeReply::answers() {
  std::lock_guard<std::mutex> l(mutex_);
  return answers_;
}

// --- FakeWindow ---------------------------------------------------------------------------------

void FakeWindow::record(std::string op) {
  std::lock_guard<std::mutex> l(mutex_);
  operations_.push_back(std::move(op));
}

Outcome<void> FakeWindow::show() {
  record("show");
  std::lock_guard<std::mutex> l(mutex_);
  options_.visible = true;
  return Outcome<void>::success();
}

Outcome<void> FakeWindow::hide() {
  record("hide");
  std::lock_guard<std::mutex> l(mutex_);
  options_.visible = false;
  return Outcome<void>::success();
}

Outcome<void> FakeWindow::unminimize() {
  record("unminimize");
  return Outcome<void>::success();
}

Outcome<void> FakeWindow::setFocus() {
  record("focus");
  return Outcome<void>::success();
}

Outcome<void> FakeWindow::close() {
  record("close");
  WindowEvent event;
  if (shell_.setup_.windowEventHandler) shell_.setup_.windowEventHandler(*this, event);
  if (!event.prevented) shell_.windowClosed(label());
  return Outcome<void>::success();
}

Outcome<void> FakeWindow::setInnerSize(double width, double height) {
  record("size " + std::to_string(width) + "x" + std::to_string(height));
  std::lock_guard<std::mutex> l(mutex_);
  options_.width = width;
  options_.height = height;
  return Outcome<void>::success();
}

Outcome<void> FakeWindow::setPosition(double x, double y) {
  record("position " + std::to_string(x) + "," + std::to_string(y));
  return Outcome<void>::success();
}

Outcome<void> FakeWindow::setIgnoreCursorEvents(bool ignore) {
  record(std::string("ignore-cursor ") + (ignore ? "on" : "off"));
  return Outcome<void>::success();
}

Outcome<void> FakeWindow::navigate(const std::string& url) {
  record("navigate " + url);
  std::lock_guard<std::mutex> l(mutex_);
  options_.url = url;
  return Outcome<void>::success();
}

std::optional<Monitor> FakeWindow::currentMonitor() { return shell_.monitor; }

WindowOptions FakeWindow::options() {
  std::lock_guard<std::mutex> l(mutex_);
  return options_;
}

bool FakeWindow::visible() {
  std::lock_guard<std::mutex> l(mutex_);
  return options_.visible;
}

std::vector<std::string> FakeWindow::operations() {
  std::lock_guard<std::mutex> l(mutex_);
  return operations_;
}

// --- FakeShell ----------------------------------------------------------------------------------

FakeShell::FakeShell(ShellSetup setup) : setup_(std::move(setup)) {
  // Like the real shell, the configured main window exists before the setup step runs.
  WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Korvane";
  main.width = 1280;
  main.height = 820;
  main.decorations = false;
  windows_["main"] = std::make_shared<FakeWindow>(*this, main);
}

std::shared_ptr<Window> FakeShell::window(const std::string& label) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::shared_ptr<Window> FakeShell::createWindow(const WindowOptions& options, std::string& error) {
  std::lock_guard<std::mutex> l(mutex_);
  if (windows_.count(options.label) != 0) {
    error = "a window with the label `" + options.label + "` already exists";
    return nullptr;
  }
  auto w = std::make_shared<FakeWindow>(*this, options);
  windows_[options.label] = w;
  return w;
}

void FakeShell::windowClosed(const std::string& label) {
  std::lock_guard<std::mutex> l(mutex_);
  windows_.erase(label);
}

Outcome<void> FakeShell::emitAll(const std::string& event, const Json& payload) {
  std::lock_guard<std::mutex> l(mutex_);
  emitted_.push_back({event, payload});
  eventsChanged_.notify_all();
  return Outcome<void>::success();
}

bool FakeShell::requestExit(int code) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (!acceptExit) return false;
    exitCode_ = code;
  }
  for (RunEvent e : {RunEvent::ExitRequested, RunEvent::Exit}) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      runEvents_.push_back(e);
    }
    if (setup_.runEventHandler) setup_.runEventHandler(e);
  }
  return true;
}

Outcome<void> FakeShell::createTray(TraySpec spec) {
  std::lock_guard<std::mutex> l(mutex_);
  if (tray_)
    return Outcome<void>::failure("a tray icon with the id `" + spec.id + "` already exists");
  tray_ = std::move(spec);
  return Outcome<void>::success();
}

Outcome<void> FakeShell::runSetup() {
  if (!setup_.setup) return Outcome<void>::success();
  return setup_.setup(*this);
}

std::shared_ptr<FakeReply> FakeShell::invoke(const std::string& name, Json args,
                                             const std::string& windowLabel) {
  auto reply = std::make_shared<FakeReply>();
  Call call{name, std::move(args), windowLabel, reply, this};
  bool handled = setup_.commandHandler && setup_.commandHandler(call);
  if (!handled) reply->reject(commandNotFound(name));
  return reply;
}

std::vector<EmittedEvent> FakeShell::emitted() {
  std::lock_guard<std::mutex> l(mutex_);
  return emitted_;
}

bool FakeShell::waitForEvents(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  return eventsChanged_.wait_for(l, timeout, [&] { return emitted_.size() >= count; });
}

void FakeShell::clickTrayMenu(const std::string& itemId) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (tray_) handler = tray_->onMenu;
  }
  if (handler) handler(itemId);
}

void FakeShell::clickTrayIcon(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (tray_) handler = tray_->onIcon;
  }
  if (handler) handler(event);
}

void FakeShell::pressShortcut(bool pressed) {
  if (setup_.onShortcut) setup_.onShortcut(pressed);
}

std::optional<int> FakeShell::exitCode() {
  std::lock_guard<std::mutex> l(mutex_);
  return exitCode_;
}

std::vector<RunEvent> FakeShell::runEvents() {
  std::lock_guard<std::mutex> l(mutex_);
  return runEvents_;
}

}  // namespace korvane::shell
