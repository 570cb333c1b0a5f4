/*
 * Puts a tray icon and its menu on the session bus as two D-Bus objects and keeps them registered
 * with the desktop's watcher. create() exports both objects, requests a bus name and then watches
 * for the watcher; each time one appears, registerWithWatcher() sends it that name, and
 * onRegisterAnswer() records success. After that the host drives everything: GDBus calls the
 * static handlers, which get the item back through the `self` pointer and answer from spec_. GDBus
 * delivers these callbacks through the main context of the thread that called create(), so that
 * thread's loop has to run. The destructor undoes the setup and cuts off a registration call still
 * in flight.
 */
#include "platform/shell/status_notifier_item.h"

#include <unistd.h>

namespace korvane::shell {
namespace {

// Used both as the name to watch and as the destination of the registration call, so the call goes
// to the same service whose appearance triggered it.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu object is exported here and the item's Menu property hands out the same path. The two
// have to agree, or the host finds no menu.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls and property reads against this description before a handler runs.
// Each type given here must therefore match what onItemProperty() returns: a property added with a
// type other than `s` needs its own branch there, because the fallback is an empty string.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The argument types declared here are enforced by GDBus, which is why onMenuCall() unpacks its
// parameters without checking their types. Changing a signature means changing the matching format
// string in the handler too.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})"/><arg type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// The menu never changes, so its layout has one revision.
constexpr guint32 kMenuRevision = 1;

// The element type is passed explicitly because an empty array has no child to take it from. The
// result is a floating reference, which the caller hands on to GDBus or to an enclosing variant.
GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Builds the item step by step. Every failure after the bus is obtained returns through the
// unique_ptr, so the destructor releases whatever exists by then. Success means that the objects
// are exported, not that a watcher has accepted them: registered() is still false on return, since
// the watch reports only once the main loop runs.
std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(StatusNotifierSpec spec,
                                                               std::string& error) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (bus == nullptr) {
    error = std::string("no session bus: ") + (e != nullptr ? e->message : "unknown");
    if (e != nullptr) g_error_free(e);
    return nullptr;
  }
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem);
  // Only the pointer in spec.icon moves along. The item neither references nor releases the
  // pixbuf, so the caller has to keep it alive as long as the item can be asked for its icon.
  item->spec_ = std::move(spec);
  // g_bus_get_sync() returned a reference of its own, which the item now owns and the destructor
  // drops.
  item->bus_ = bus;
  item->cancel_ = g_cancellable_new();
  item->itemInfo_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  item->menuInfo_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  // The third slot, the property setter, stays null because both descriptions declare their
  // properties read-only.
  static const GDBusInterfaceVTable itemTable = {onItemCall, onItemProperty, nullptr, {}};
  static const GDBusInterfaceVTable menuTable = {onMenuCall, onMenuProperty, nullptr, {}};
  // The raw item pointer is the user data of the handlers. It stays valid when the unique_ptr is
  // moved to the caller, as the object itself does not move.
  item->itemObject_ = g_dbus_connection_register_object(
      bus, kItemPath, item->itemInfo_->interfaces[0], &itemTable, item.get(), nullptr, &e);
  // The second registration runs only if the first worked. Otherwise `e` would already hold an
  // error, and GLib requires an error pointer to be null when it is passed in.
  if (item->itemObject_ != 0) {
    item->menuObject_ = g_dbus_connection_register_object(
        bus, kMenuPath, item->menuInfo_->interfaces[0], &menuTable, item.get(), nullptr, &e);
  }
  // An id of 0 is GDBus's sign of failure, and it is also the initial value of the members, so
  // this covers a menu object that was not attempted.
  if (item->itemObject_ == 0 || item->menuObject_ == 0) {
    error = std::string("cannot publish the tray item: ") + (e != nullptr ? e->message : "");
    if (e != nullptr) g_error_free(e);
    return nullptr;
  }
  // The name that hosts expect of an item: the process id, then the item's number.
  item->busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // The name is requested before the watch starts, because the registration call triggered by the
  // watch passes busName_ to the watcher. No handlers are given, so gaining or losing the name
  // goes unnoticed here; the id is kept only to give the name up later.
  item->nameOwner_ = g_bus_own_name_on_connection(
      bus, item->busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  // If a watcher is already running, GDBus reports it as appeared too, so one path serves both a
  // watcher present from the start and one that comes later.
  item->watcherWatch_ =
      g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     onWatcherAppeared, onWatcherVanished, item.get(), nullptr);
  return item;
}

// Copes with a half-built item, since create() destroys one on failure: every handle is tested
// before its release. The bus reference goes last, because the unregister calls above it still use
// bus_.
StatusNotifierItem::~StatusNotifierItem() {
  if (cancel_ != nullptr) {
    // A pending registration call still gets its callback after this, but with an error, and
    // onRegisterAnswer() then returns before touching the deleted item.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (watcherWatch_ != 0) g_bus_unwatch_name(watcherWatch_);
  if (nameOwner_ != 0) g_bus_unown_name(nameOwner_);
  if (menuObject_ != 0) g_dbus_connection_unregister_object(bus_, menuObject_);
  if (itemObject_ != 0) g_dbus_connection_unregister_object(bus_, itemObject_);
  if (menuInfo_ != nullptr) g_dbus_node_info_unref(menuInfo_);
  if (itemInfo_ != nullptr) g_dbus_node_info_unref(itemInfo_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Sends the call without blocking; the answer arrives in onRegisterAnswer(). The no-auto-start
// flag keeps the call from launching a watcher by itself, and the wait is limited to 5000 ms.
// cancel_ ties the call to the life of the item.
void StatusNotifierItem::registerWithWatcher() {
  g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", busName_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel_, onRegisterAnswer, this);
}

void StatusNotifierItem::onWatcherAppeared(GDBusConnection*, const char*, const char*,
                                           gpointer self) {
  static_cast<StatusNotifierItem*>(self)->registerWithWatcher();
}

// Clearing the flag does not stop the watch. When another watcher takes the name,
// onWatcherAppeared() registers the item again and onRegistered runs once more, so that callback
// must tolerate repeated calls.
void StatusNotifierItem::onWatcherVanished(GDBusConnection*, const char*, gpointer self) {
  static_cast<StatusNotifierItem*>(self)->registered_ = false;
}

void StatusNotifierItem::onRegisterAnswer(GObject* source, GAsyncResult* result, gpointer self) {
  GError* e = nullptr;
  // The finish call is needed even for a cancelled call, and `self` must not be used until it has
  // returned an answer. With null, registered_ keeps its value and nothing is retried until a
  // watcher next appears.
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
  if (answer == nullptr) {
    // A cancelled call belongs to an item that is gone.
    if (e != nullptr) g_error_free(e);
    return;
  }
  g_variant_unref(answer);
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->registered_ = true;
  if (item->spec_.onRegistered) item->spec_.onRegistered();
}

// Converts the pixbuf's RGB or RGBA rows into the one-element list of (width, height, bytes) that
// hosts read. Without an icon, or with samples that are not 8 bits wide, the list is empty and
// hosts have the icon name to go by. The conversion is repeated on every read of the property.
GVariant* StatusNotifierItem::iconPixmap() const {
  GdkPixbuf* icon = spec_.icon;
  if (icon == nullptr || gdk_pixbuf_get_bits_per_sample(icon) != 8) return emptyPixmaps();
  int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
  // Rows may be padded, so the source is stepped by the stride and not by width times channels.
  // The output has no padding: a 22 by 22 icon takes 22 * 22 * 4 = 1936 bytes.
  int stride = gdk_pixbuf_get_rowstride(icon), channels = gdk_pixbuf_get_n_channels(icon);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  // ARGB, 32 bits a pixel, in network byte order.
  std::vector<guchar> argb(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      // Widened to size_t before multiplying, so the offset is not computed in int. In an icon 16
      // wide, the pixel at x 2, y 1 starts at (1 * 16 + 2) * 4 = 72.
      guchar* q = argb.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // Alpha moves from last to first place, and a pixbuf without alpha counts as opaque: RGB 10,
      // 20, 30 becomes 255, 10, 20, 30.
      q[0] = channels == 4 ? p[3] : 255;
      q[1] = p[0];
      q[2] = p[1];
      q[3] = p[2];
    }
  }
  // The bytes are copied into the variant, so the vector may go out of scope on return. Each
  // variant below takes over the floating reference of the one it wraps, which leaves nothing to
  // unref here.
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guchar));
  GVariant* one = g_variant_new("(ii@ay)", w, h, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// All methods of the item return nothing, so one empty answer fits them all. The click coordinates
// are not used.
void StatusNotifierItem::onItemCall(GDBusConnection*, const char*, const char*, const char*,
                                    const char* method, GVariant*,
                                    GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string m = method;
  // The invocation is answered first: the handler may open windows and run for a while.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if ((m == "Activate" || m == "SecondaryActivate") && item->spec_.onActivate) {
    item->spec_.onActivate(m == "Activate");
  }
  // ContextMenu: the host shows the menu of the Menu property itself; Scroll means nothing here.
}

// Each branch returns a floating variant of exactly the type declared in kItemXml, and GDBus takes
// it over.
GVariant* StatusNotifierItem::onItemProperty(GDBusConnection*, const char*, const char*,
                                             const char*, const char* property, GError**,
                                             gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const StatusNotifierSpec& s = item->spec_;
  std::string p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s.id.c_str());
  if (p == "Title") return g_variant_new_string(s.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string(s.iconName.c_str());
  if (p == "IconThemePath") return g_variant_new_string(s.iconThemePath.c_str());
  if (p == "IconPixmap") return item->iconPixmap();
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return emptyPixmaps();
  if (p == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", s.iconName.c_str(), emptyPixmaps(), s.title.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // Reached by the string properties without a value: the overlay icon name and the attention icon
  // and movie names.
  return g_variant_new_string("");
}

// One entry of the menu: the root (id 0) holds the items, numbered from 1 in menu order.
GVariant* StatusNotifierItem::menuEntry(int id) const {
  // The id must be in the range 0 to menuLabels.size(); callers check that first, as the label
  // lookup below does not. With the labels Show and Quit, menuEntry(0) nests entries 1 and 2, and
  // entry 2 reads menuLabels[1]. The recursion ends after one level, because an item adds no
  // children.
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0) {
    // This property marks the root as having children to show.
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    for (std::size_t i = 0; i < spec_.menuLabels.size(); ++i) {
      g_variant_builder_add(&children, "v", menuEntry(static_cast<int>(i) + 1));
    }
  } else {
    const std::string& label = spec_.menuLabels[static_cast<std::size_t>(id) - 1];
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_new("(i@a{sv}@av)", id, g_variant_builder_end(&props),
                       g_variant_builder_end(&children));
}

// Answers the menu protocol from spec_.menuLabels. Every path has to answer the invocation exactly
// once: answering gives the invocation up, and without an answer the host would wait until its
// call times out.
void StatusNotifierItem::onMenuCall(GDBusConnection*, const char*, const char*, const char*,
                                    const char* method, GVariant* params,
                                    GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string m = method;
  // The upper bound is inclusive because id 0 is the root and the labels start at 1. With three
  // labels, 0 to 3 are known, while -1 and 4 are not.
  auto known = [item](gint32 id) {
    return id >= 0 && static_cast<std::size_t>(id) <= item->spec_.menuLabels.size();
  };
  // Only the parent id is read. The requested depth and property names are ignored, and the host
  // gets the whole subtree with all its properties.
  if (m == "GetLayout") {
    gint32 parent = 0;
    g_variant_get_child(params, 0, "i", &parent);
    if (!known(parent)) {
      return g_dbus_method_invocation_return_dbus_error(
          invocation, "com.canonical.dbusmenu.Error.UnknownId", "no such menu entry");
    }
    GVariant* layout = item->menuEntry(parent);
    return g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", kMenuRevision, layout));
  }
  if (m == "GetGroupProperties") {
    GVariant* ids = g_variant_get_child_value(params, 0);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // The list points into `ids`, so `ids` may be released only after the loop. The 4 is the size
    // of one int32 element.
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, 4));
    for (gsize i = 0; i < n; ++i) {
      // Unknown ids are left out of the answer without failing the call, and menuEntry() never
      // sees an id out of range.
      if (!known(list[i])) continue;
      // menuEntry() returns a floating reference. Sinking it makes it ours, so it can be taken
      // apart and released below; child 1 of the entry is its property dictionary.
      GVariant* entry = g_variant_ref_sink(item->menuEntry(list[i]));
      GVariant* props = g_variant_get_child_value(entry, 1);
      g_variant_builder_add(&out, "(i@a{sv})", list[i], props);
      g_variant_unref(props);
      g_variant_unref(entry);
    }
    g_variant_unref(ids);
    return g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    // The `&s` borrows the string from the parameters, so it is not freed.
    g_variant_get(params, "(i&s)", &id, &name);
    // Requiring at least 1 keeps the root out: it has no label, and id - 1 would wrap around to a
    // huge index.
    if (id >= 1 && known(id) && std::string(name) == "label") {
      const std::string& label = item->spec_.menuLabels[static_cast<std::size_t>(id) - 1];
      return g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(v)", g_variant_new_string(label.c_str())));
    }
    return g_dbus_method_invocation_return_dbus_error(
        invocation, "com.canonical.dbusmenu.Error.UnknownProperty", "no such property");
  }
  // Both forms first gather the clicked ids, then answer, and only then call the handler, so a
  // slow handler does not hold up the host. Events other than "clicked" are acknowledged and
  // dropped.
  if (m == "Event" || m == "EventGroup") {
    std::vector<gint32> clicked;
    if (m == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get_child(params, 0, "i", &id);
      g_variant_get_child(params, 1, "&s", &event);
      if (std::string(event) == "clicked") clicked.push_back(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* data = nullptr;
      guint32 time = 0;
      // g_variant_iter_loop() releases `data` itself on each turn. Leaving the loop early would
      // leak the current value, so the loop has to run to its end.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &time)) {
        if (std::string(event) == "clicked") clicked.push_back(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
    // The ids are plain copies, so nothing is read from the parameters after the answer. Clicks
    // are handed on in the order received, as an index from 0: entry 2 calls onMenuItem(1). The
    // root and unknown ids are skipped.
    for (gint32 id : clicked) {
      if (id >= 1 && known(id) && item->spec_.onMenuItem) {
        item->spec_.onMenuItem(static_cast<std::size_t>(id) - 1);
      }
    }
    return;
  }
  if (m == "AboutToShow") {
    // False tells the host that the layout it already has is still current.
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  }
  if (m == "AboutToShowGroup") {
    // Two empty lists: no entry needs an update and no id is reported as an error.
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    GVariant* none2 = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    return g_dbus_method_invocation_return_value(invocation,
                                                 g_variant_new("(@ai@ai)", none, none2));
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "unknown method");
}

GVariant* StatusNotifierItem::onMenuProperty(GDBusConnection*, const char*, const char*,
                                             const char*, const char* property, GError**,
                                             gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string p = property;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  // What is left is IconThemePath, which is a list of strings here but a single string on the item
  // object. The variant copies the text, so the local pointer is enough.
  const gchar* path = item->spec_.iconThemePath.c_str();
  return g_variant_new_strv(&path, 1);
}

}  // namespace korvane::shell
