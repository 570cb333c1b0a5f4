/*
 * Connects the tray and the remote control to the application's windows. setup_app installs
 * callbacks that later pass menu choices and icon clicks to the handlers here. These callbacks
 * hold a plain pointer to the app, which must outlive them, while the menu callback shares
 * ownership of the context.
 */
#include "app/backend/lib/tray_setup.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/backend/lib/card_hud.h"

namespace korvane {

// The ids are what on_tray_menu compares against; an id without a branch there does nothing.
std::vector<shell::TrayMenuItem> trayMenuItems() {
  // Made in the order show, restart, card, hud, quit; shown in this order.
  shell::TrayMenuItem show{"show", "Show"};
  shell::TrayMenuItem restart{"restart", "Restart audio"};
  shell::TrayMenuItem card{"card", "Quick Tune card"};
  shell::TrayMenuItem hud{"hud", "Toggle Live Tune HUD"};
  shell::TrayMenuItem quit{"quit", "Quit"};
  return {show, card, hud, restart, quit};
}

Outcome<void> setup_app(shell::App& app, const std::shared_ptr<TrayContext>& context) {
  for (const std::string& arg : context->args) {
    if (arg == "--minimized") {
      // Without a main window the flag has no effect, and setup goes on.
      if (auto main = app.window("main")) main->hide();
      break;
    }
  }

  shell::App* handle = &app;
  context->overlay.control->install([handle](const std::string& cmd, const std::string& arg) {
    forward_remote_control(*handle, cmd, arg);
  });

  shell::TraySpec tray;
  tray.id = "main";
  tray.tooltip = "Korvane";
  tray.menu = trayMenuItems();
  tray.menuOnLeftClick = false;
  tray.onMenu = [handle, context](const std::string& id) { on_tray_menu(*handle, id, context); };
  tray.onIcon = [handle](const shell::TrayIconEvent& e) { on_tray_click(*handle, e); };
  return app.createTray(std::move(tray));
}

void on_tray_menu(shell::App& app, const std::string& id,
                  const std::shared_ptr<TrayContext>& context) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "card") {
    open_card_window(app);
  } else if (id == "hud") {
    toggle_hud_window(app);
  } else if (id == "restart") {
    try {
      // The detached thread gets its own copy of the relay pointer, which keeps the relay alive
      // while the restart runs.
      std::thread(restart_audio_worker, context->relay).detach();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: cannot start the audio restart thread: %s\n", e.what());
      std::fflush(nullptr);
      std::_Exit(101);
    }
  } else if (id == "quit") {
    // When the exit request is turned down, the process ends at once with code 0; _Exit skips
    // destructors and exit handlers, hence the explicit flush.
    if (!app.requestExit(0)) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
}

void on_tray_click(shell::App& app, const shell::TrayIconEvent& event) {
  // Only the release counts, so a press and its release show the window once.
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == "left" &&
      event.state == shell::TrayIconEvent::State::Up) {
    show_main_window(app);
  }
}

void show_main_window(shell::App& app) {
  std::shared_ptr<shell::Window> main = app.window("main");
  if (!main) return;
  main->unminimize();
  main->show();
  main->setFocus();
}

void hide_main_on_close(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind == shell::WindowEvent::Kind::CloseRequested && window.label() == "main") {
    // Cancelling the close keeps the window for show_main_window to bring back; other windows'
    // close requests pass unchanged.
    event.prevented = true;
    window.hide();
  }
}

}  // namespace korvane
