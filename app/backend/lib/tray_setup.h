#pragma once
// The setup step of the shell (the minimized start, the remote-control callback, the tray), the
// tray's menu and icon handlers, and the window-event handler that keeps the main window alive.

#include <memory>
#include <string>
#include <vector>

#include "app/backend/overlay/overlay_live.h"
#include "app/backend/relay/relay_client.h"
#include "platform/shell/shell.h"

namespace korvane {

// What the setup step and the tray handlers use of the application's shared objects.
struct TrayContext {
  std::vector<std::string> args;  // the command line, the program path included
  std::shared_ptr<Relay> relay;
  Overlay overlay;
};

// The tray menu in its shown order.
std::vector<shell::TrayMenuItem> trayMenuItems();

Outcome<void> setup_app(shell::App& app, const std::shared_ptr<TrayContext>& context);
void on_tray_menu(shell::App& app, const std::string& id,
                  const std::shared_ptr<TrayContext>& context);
void on_tray_click(shell::App& app, const shell::TrayIconEvent& event);
void show_main_window(shell::App& app);
void hide_main_on_close(shell::Window& window, shell::WindowEvent& event);

}  // namespace korvane
