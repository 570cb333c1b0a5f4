#pragma once
// The tray icon: a StatusNotifier item (Ayatana AppIndicator) where the session has a
// StatusNotifier host, else a GtkStatusIcon in the X11 system tray.

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "platform/shell/shell.h"

namespace korvane::shell {

class Tray {
 public:
  // Shell thread. `iconDir` is where the AppIndicator form writes the icon file that its host
  // loads by name.
  static std::unique_ptr<Tray> create(TraySpec spec, GdkPixbuf* icon, const std::string& iconPng,
                                      const std::string& iconDir, std::string& error);
  ~Tray();

  std::string kind() const { return kind_; }
  // The menu item with `id` activated as if chosen in the menu; nothing for an unknown id.
  void activateItem(const std::string& id);
  void deliverIcon(const TrayIconEvent& event);

 private:
  Tray() = default;
  bool buildMenu(std::string& error);
  static void onItem(GtkMenuItem* item, gpointer self);
  static gboolean onButton(GtkStatusIcon*, GdkEventButton* e, gpointer self);
  static void onActivate(GtkStatusIcon*, gpointer self);

  TraySpec spec_;
  std::string kind_;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  GObject* indicator_ = nullptr;   // AppIndicator
  GObject* statusIcon_ = nullptr;  // GtkStatusIcon
};

// True when the session bus has a StatusNotifier watcher with a registered host.
bool statusNotifierHostPresent();

}  // namespace korvane::shell
