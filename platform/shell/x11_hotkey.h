#pragma once
// A global shortcut as an X11 key grab on the root window, with its own display connection
// watched by the shell's event loop. One press reaches the handler once: auto-repeat is held
// back until the key is released.

#include <functional>
#include <memory>
#include <string>

#include "platform/base/outcome.h"
#include "platform/shell/shell.h"

namespace korvane::shell {

class X11HotKey {
 public:
  // Reads a shortcut such as "Ctrl+Alt+P" and opens the display; fails with a text when the
  // shortcut cannot be read or there is no X display.
  static Outcome<std::shared_ptr<X11HotKey>> open(const std::string& shortcut);
  ~X11HotKey();
  X11HotKey(const X11HotKey&) = delete;
  X11HotKey& operator=(const X11HotKey&) = delete;

  // Registers the grab (every NumLock and CapsLock combination) and starts delivering presses
  // (true) and releases (false) on the thread of the default main context. Fails with a text when
  // the system refuses it, for example when another program holds the combination.
  Outcome<void> grab(std::function<void(bool pressed)> handler);
  void release();

  const std::string& shortcut() const { return shortcut_; }

  struct State;

 private:
  X11HotKey() = default;
  std::unique_ptr<State> state_;
  std::string shortcut_;
};

}  // namespace korvane::shell
