/*
 * Shows the application's icon and menu either as a StatusNotifier item on D-Bus or as a
 * GtkStatusIcon. Tray::create builds the GTK menu, then the item, and adds the status icon when
 * the item failed or no host answers. Clicks from both kinds meet in deliverIcon(), and menu
 * choices in onItem(), since a host's choice is replayed on the matching GTK entry. A host that
 * appears later leads to onItemRegistered(), which hides a status icon that is not embedded.
 */
#include "platform/shell/tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <filesystem>
#include <fstream>

namespace korvane::shell {

// Asks a running watcher for its host property and blocks for up to 1 s. NO_AUTO_START keeps the
// question from launching a watcher, and a missing bus, an error or a timeout all count as no
// host.
bool statusNotifierHostPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  bool present = false;
  if (answer != nullptr) {
    GVariant* inner = nullptr;
    g_variant_get(answer, "(v)", &inner);
    // The value comes boxed in a variant, so its type is checked before it is read as a boolean.
    present = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
              g_variant_get_boolean(inner);
    if (inner != nullptr) g_variant_unref(inner);
    g_variant_unref(answer);
  }
  g_object_unref(bus);
  return present;
}

bool systemTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  // The X11 calls below need an X11 display, so other backends such as Wayland answer false here.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom selection = XInternAtom(x, name.c_str(), False);
  // A tray announces itself by owning a selection named after the screen, "_NET_SYSTEM_TRAY_S0"
  // for screen 0; without an owner there is no tray.
  return XGetSelectionOwner(x, selection) != None;
}

// Answers null with `error` set only when the icon is missing or the menu cannot be made. A failed
// item is no error, because the status icon takes its place.
std::unique_ptr<Tray> Tray::create(TraySpec spec, GdkPixbuf* icon, const std::string& iconPng,
                                   const std::string& iconDir, std::string& error) {
  if (icon == nullptr) {
    error = "app icon";
    return nullptr;
  }
  std::unique_ptr<Tray> tray(new Tray);
  tray->spec_ = std::move(spec);
  if (!tray->buildMenu(error)) return nullptr;

  // Hosts that load the icon by name find it in a folder of ours.
  std::error_code ec;
  // A failure here throws nothing and does not stop the tray; the item is also given the pixels
  // themselves.
  std::filesystem::create_directories(iconDir, ec);
  const std::string iconName = "korvane-tray";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the item is created.
  std::ofstream(iconDir + "/" + iconName + ".png", std::ios::binary) << iconPng;
  StatusNotifierSpec item;
  item.id = tray->spec_.id;
  item.title = tray->spec_.tooltip;
  item.iconName = iconName;
  item.iconThemePath = iconDir;
  item.icon = icon;
  for (const TrayMenuItem& m : tray->spec_.menu) item.menuLabels.push_back(m.label);
  // The callbacks keep this plain pointer. Returning the unique_ptr does not move the Tray itself,
  // and the destructor drops the item first.
  Tray* self = tray.get();
  // Activate is the host's left click, SecondaryActivate its middle click.
  item.onActivate = [self](bool primary) {
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Click;
    event.button = primary ? "left" : "middle";
    event.state = TrayIconEvent::State::Up;
    self->deliverIcon(event);
  };
  item.onMenuItem = [self](std::size_t index) {
    // The index follows spec_.menu, whose labels were copied in order: with Show and Quit, index 1
    // activates Quit. An index past the end is ignored.
    if (index < self->spec_.menu.size()) self->activateItem(self->spec_.menu[index].id);
  };
  item.onRegistered = [self] { self->onItemRegistered(); };
  std::string itemError;
  tray->item_ = StatusNotifierItem::create(std::move(item), itemError);

  // Without a host the item is kept next to the status icon, so that it can still register when a
  // host appears.
  if (tray->item_ && statusNotifierHostPresent()) return tray;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* status = gtk_status_icon_new_from_pixbuf(icon);
  gtk_status_icon_set_tooltip_text(status, tray->spec_.tooltip.c_str());
  gtk_status_icon_set_title(status, tray->spec_.tooltip.c_str());
  gtk_status_icon_set_name(status, tray->spec_.id.c_str());
  gtk_status_icon_set_visible(status, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(status, "button-press-event", G_CALLBACK(onButton), tray.get());
  g_signal_connect(status, "button-release-event", G_CALLBACK(onButton), tray.get());
  g_signal_connect(status, "activate", G_CALLBACK(onActivate), tray.get());
  tray->statusIcon_ = G_OBJECT(status);
  return tray;
}

// May run while create() has not made a status icon, or never will, hence the null test. The icon
// is hidden and not released, as the destructor still disconnects and releases it.
void Tray::onItemRegistered() {
  // One icon: the StatusNotifier item replaces a status icon that no tray shows.
  if (statusIcon_ == nullptr) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  bool embedded = gtk_status_icon_is_embedded(GTK_STATUS_ICON(statusIcon_));
  if (!embedded) gtk_status_icon_set_visible(GTK_STATUS_ICON(statusIcon_), FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Looks at the registration at the time of the call, so the answer can change from "status-icon"
// to "status-notifier" during the tray's life.
std::string Tray::kind() const {
  return item_ && item_->registered() ? "status-notifier" : "status-icon";
}

Tray::~Tray() {
  item_.reset();
  if (statusIcon_ != nullptr) {
    // Others may still hold the icon after our reference is dropped, so the handlers that point at
    // this object must go first.
    g_signal_handlers_disconnect_by_data(statusIcon_, this);
    g_object_unref(statusIcon_);
  }
  if (menu_ != nullptr) gtk_widget_destroy(menu_);
}

bool Tray::buildMenu(std::string& error) {
  menu_ = gtk_menu_new();
  if (menu_ == nullptr) {
    error = "cannot make the tray menu";
    return false;
  }
  g_object_ref_sink(menu_);
  for (const TrayMenuItem& item : spec_.menu) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
    // The id is stored on the entry for onItem() and as the key in items_ for activateItem(). If
    // two entries share an id, items_ keeps the later one, but both still report the same id.
    g_object_set_data_full(G_OBJECT(w), "korvane-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(onItem), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    items_[item.id] = w;
  }
  gtk_widget_show_all(menu_);
  return true;
}

void Tray::onItem(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvane-id"));
  if (id != nullptr && tray->spec_.onMenu) tray->spec_.onMenu(id);
}

void Tray::activateItem(const std::string& id) {
  auto it = items_.find(id);
  if (it != items_.end()) gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
}

void Tray::deliverIcon(const TrayIconEvent& event) {
  if (spec_.onIcon) spec_.onIcon(event);
}

gboolean Tray::onButton(GtkStatusIcon*, GdkEventButton* e, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  TrayIconEvent event;
  // Any button other than 1 and 3 is reported as "middle".
  event.button = e->button == 1 ? "left" : e->button == 3 ? "right" : "middle";
  if (e->type == GDK_2BUTTON_PRESS) {
    event.kind = TrayIconEvent::Kind::DoubleClick;
  } else {
    event.kind = TrayIconEvent::Kind::Click;
    event.state =
        e->type == GDK_BUTTON_RELEASE ? TrayIconEvent::State::Up : TrayIconEvent::State::Down;
  }
  // GDK sends a third press as an ordinary press and then again as this type; dropping it avoids a
  // second Down for one press.
  if (e->type == GDK_3BUTTON_PRESS) return TRUE;
  tray->deliverIcon(event);
  // The menu opens when the right button is released, never on the left button.
  if (e->button == 3 && e->type == GDK_BUTTON_RELEASE && !tray->spec_.menuOnLeftClick) {
    gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), reinterpret_cast<GdkEvent*>(e));
  }
  // TRUE marks the event as handled; otherwise GTK would also emit "activate" for a left press,
  // and the handler would hear of one click twice.
  return TRUE;
}

void Tray::onActivate(GtkStatusIcon*, gpointer self) {
  // Activation from the keyboard: the same as a left click.
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::Click;
  event.button = "left";
  event.state = TrayIconEvent::State::Up;
  // Only Up is sent, as for a host's Activate, so a handler that acts on the release serves the
  // keyboard as well.
  static_cast<Tray*>(self)->deliverIcon(event);
}

}  // namespace korvane::shell
