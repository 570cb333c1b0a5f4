#pragma once
// The desktop shell as the backend sees it: windows found by label, the command channel with
// one-shot replies, app events to every page, the tray, one global shortcut, a setup step and
// run events. The GTK + WebKitGTK shell beside it implements it; the application keeps an in-memory
// stand-in for its tests (FakeShell). Operations that can fail answer Outcome<void>: done, or the
// failure's text.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/json_text.h"
#include "platform/base/outcome.h"

namespace korvane::shell {

using Json = korvane::Json;

// The one answer of a command call. Thread-safe; only the first answer counts.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string error) = 0;
};

class App;

struct Call {
  std::string name;
  Json args = Json::object();
  std::string windowLabel;
  std::shared_ptr<Reply> reply;
  App* app = nullptr;  // the application the call came through
};

struct WindowOptions {
  enum class Content { App, External };
  std::string label;
  Content content = Content::App;
  std::string url;  // App: a path of the embedded assets; External: a web address
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  bool alwaysOnTop = false;
  bool skipTaskbar = false;
  bool shadow = true;
  bool transparent = false;
  bool focused = true;
  bool visible = true;
};

struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;   // physical pixels
  int height = 0;  // physical pixels
  double scale = 1.0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Outcome<void> show() = 0;
  virtual Outcome<void> hide() = 0;
  virtual Outcome<void> unminimize() = 0;
  virtual Outcome<void> setFocus() = 0;
  virtual Outcome<void> close() = 0;  // goes through the close request, which a handler may refuse
  virtual Outcome<void> setInnerSize(double width, double height) = 0;
  virtual Outcome<void> setPosition(double x, double y) = 0;
  virtual Outcome<void> setIgnoreCursorEvents(bool ignore) = 0;
  virtual Outcome<void> navigate(const std::string& url) = 0;
  virtual std::optional<Monitor> currentMonitor() = 0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Resized };
  Kind kind = Kind::CloseRequested;
  bool prevented = false;  // CloseRequested: set by the handler to keep the window
};

enum class RunEvent { ExitRequested, Exit };

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  std::string button;       // "left", "right", "middle"
  State state = State::Up;  // Click: the button was released (Up) or pressed (Down)
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menuOnLeftClick = false;
  std::function<void(const std::string& itemId)> onMenu;
  std::function<void(const TrayIconEvent&)> onIcon;
};

// A handle to the running application; usable from any thread.
class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  // Refuses a label that is already in use.
  virtual std::shared_ptr<Window> createWindow(const WindowOptions& options,
                                               std::string& error) = 0;
  // Delivers the event to every page, later, on the shell's own thread.
  virtual Outcome<void> emitAll(const std::string& event, const Json& payload) = 0;
  // Asks the event loop to end with `code`; false when it cannot take the request.
  virtual bool requestExit(int code) = 0;
  virtual Outcome<void> createTray(TraySpec spec) = 0;
};

// What start-up hands the shell before its event loop runs.
struct ShellSetup {
  std::function<bool(const Call&)> commandHandler;  // false: the shell answers "not found"
  std::function<Outcome<void>(App&)> setup;         // run once when the loop is ready
  std::function<void(Window&, WindowEvent&)> windowEventHandler;
  std::function<void(RunEvent)> runEventHandler;
  std::optional<std::string> globalShortcut;  // for example "Ctrl+Alt+P"
  std::function<void(bool pressed)> onShortcut;
  // A GTK stylesheet for the shell's own pop-ups (tooltips, select lists, menus); empty: the
  // desktop theme's look.
  std::string popupCss;
};

// The text a shell answers for a command that no handler takes.
inline std::string commandNotFound(const std::string& name) {
  return "Command " + name + " not found";
}

}  // namespace korvane::shell
