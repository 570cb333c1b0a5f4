#pragma once
// The tray icon: a StatusNotifier item (status_notifier_item.h) where the session has a
// StatusNotifier watcher, else a GtkStatusIcon in the X11 system tray (XEmbed). An item made
// while neither host is there shows as soon as one appears: the status icon embeds itself when a
// system tray starts, and the StatusNotifier item registers when a watcher takes its name (the
// status icon is then put away, so that one icon shows).

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "platform/shell/shell.h"
#include "platform/shell/status_notifier_item.h"

namespace korvane::shell {

class Tray {
 public:
  // Shell thread. `iconDir` is where the icon file is written for StatusNotifier hosts that load
  // it by name.
  static std::unique_ptr<Tray> create(TraySpec spec, GdkPixbuf* icon, const std::string& iconPng,
                                      const std::string& iconDir, std::string& error);
  ~Tray();

  // "status-notifier" once a watcher has taken the item, else "status-icon".
  std::string kind() const;
  // The StatusNotifier item's bus name ("" when none was made).
  std::string busName() const { return item_ ? item_->busName() : ""; }
  // The menu item with `id` activated as if chosen in the menu; nothing for an unknown id.
  void activateItem(const std::string& id);
  void deliverIcon(const TrayIconEvent& event);

 private:
  Tray() = default;
  bool buildMenu(std::string& error);
  void onItemRegistered();
  static void onItem(GtkMenuItem* item, gpointer self);
  static gboolean onButton(GtkStatusIcon*, GdkEventButton* e, gpointer self);
  static void onActivate(GtkStatusIcon*, gpointer self);

  TraySpec spec_;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::unique_ptr<StatusNotifierItem> item_;
  GObject* statusIcon_ = nullptr;  // GtkStatusIcon
};

// True when the session bus has a StatusNotifier watcher with a registered host.
bool statusNotifierHostPresent();
// True when the display has an X11 system tray (an owner of _NET_SYSTEM_TRAY_Sn).
bool systemTrayPresent();
// Either of them: a window hidden now can come back through the tray.
inline bool trayHostPresent() { return statusNotifierHostPresent() || systemTrayPresent(); }

}  // namespace korvane::shell
