#pragma once
// The tray item of desktops with a StatusNotifier host (KDE, GNOME with the AppIndicator
// extension, most panels of today): the org.kde.StatusNotifierItem object and its menu as a
// com.canonical.dbusmenu object, spoken over GDBus on the session bus. A left click on the item
// (Activate) and a middle click (SecondaryActivate) reach `onActivate`; the host shows the menu on
// a right click and sends the chosen entry back (`onMenuItem`). The item registers with the
// watcher whenever one owns its name, also when a watcher appears after the item was made.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::shell {

struct StatusNotifierSpec {
  std::string id;
  std::string title;  // also the tooltip
  std::string iconName;
  std::string iconThemePath;  // a folder holding iconName.png, for hosts that load icons by name
  GdkPixbuf* icon = nullptr;  // sent as pixels too
  std::vector<std::string> menuLabels;
  std::function<void(bool primary)> onActivate;       // primary: Activate, else SecondaryActivate
  std::function<void(std::size_t index)> onMenuItem;  // index into menuLabels
  std::function<void()> onRegistered;                 // the watcher took the item
};

class StatusNotifierItem {
 public:
  // Shell thread; the objects live on the session bus until the item is destroyed. None without
  // a session bus (`error` says why).
  static std::unique_ptr<StatusNotifierItem> create(StatusNotifierSpec spec, std::string& error);
  ~StatusNotifierItem();

  // Whether a watcher has taken the item.
  bool registered() const { return registered_; }
  // The bus name that the item is registered under.
  const std::string& busName() const { return busName_; }

 private:
  StatusNotifierItem() = default;
  void registerWithWatcher();
  static void onWatcherAppeared(GDBusConnection*, const char*, const char*, gpointer self);
  static void onWatcherVanished(GDBusConnection*, const char*, gpointer self);
  static void onRegisterAnswer(GObject* source, GAsyncResult* result, gpointer self);
  static void onItemCall(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant*, GDBusMethodInvocation*, gpointer self);
  static GVariant* onItemProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GError**, gpointer self);
  static void onMenuCall(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant*, GDBusMethodInvocation*, gpointer self);
  static GVariant* onMenuProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GError**, gpointer self);
  GVariant* iconPixmap() const;
  GVariant* menuLayout() const;
  GVariant* menuEntry(int id) const;

  StatusNotifierSpec spec_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* itemInfo_ = nullptr;
  GDBusNodeInfo* menuInfo_ = nullptr;
  guint itemObject_ = 0;
  guint menuObject_ = 0;
  guint nameOwner_ = 0;
  guint watcherWatch_ = 0;
  GCancellable* cancel_ = nullptr;
  std::string busName_;
  bool registered_ = false;
};

}  // namespace korvane::shell
