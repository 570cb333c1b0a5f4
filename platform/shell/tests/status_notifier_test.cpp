// The tray on a desktop with a StatusNotifier host: a stand-in watcher on the private session
// bus, which appears only after the tray was made (as a panel that starts after the application
// does), says a host is there; the shell's tray registers its item with it, a left click
// (Activate) reaches the icon handler and the menu's entries reach the menu handler.
#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/tests/support/outcome_text.h"
#include "support/shell_fixture.h"
#include "support/x11_tools.h"

using namespace korvane;
using namespace korvane::testing;

namespace {

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

std::mutex registeredMutex;
std::vector<std::string> registered;
std::atomic<bool> nameOwned{false};

void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* item = nullptr;
    g_variant_get(params, "(&s)", &item);
    std::lock_guard<std::mutex> l(registeredMutex);
    registered.push_back(item != nullptr ? item : "");
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* onGet(GDBusConnection*, const char*, const char*, const char*, const char* property,
                GError**, gpointer) {
  std::string p = property;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// The watcher answers on a thread and main context of its own, as another program would.
void serveWatcher() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) { nameOwned = true; }, nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
}

class StatusNotifierTest : public ShellFixture {};

// Calls METHOD of INTERFACE on the item's object at PATH, as the host does; the answer or null.
GVariant* callItem(const std::string& name, const char* path, const char* interface,
                   const char* method, GVariant* params, const char* answerType) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* e = nullptr;
  GVariant* answer =
      g_dbus_connection_call_sync(bus, name.c_str(), path, interface, method, params,
                                  answerType != nullptr ? G_VARIANT_TYPE(answerType) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (e != nullptr) {
    ADD_FAILURE() << method << ": " << e->message;
    g_error_free(e);
  }
  g_object_unref(bus);
  return answer;
}

}  // namespace

TEST_F(StatusNotifierTest, TheItemRegistersWhenAHostAppearsAndALeftClickShowsTheWindow) {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Korvane";
  spec.menu = {{"show", "Show"}, {"quit", "Quit"}};
  spec.onMenu = [](const std::string& id) { record_.add("menu " + id); };
  spec.onIcon = [](const shell::TrayIconEvent& e) {
    record_.add("icon " + e.button + (e.state == shell::TrayIconEvent::State::Up ? " up" : ""));
    // What the application does with a left click: the main window comes back.
    if (e.button == "left") app().window("main")->show();
  };
  ASSERT_FALSE(errorOf(app().createTray(spec)));
  // No host yet: the X11 status icon waits for a system tray.
  EXPECT_EQ(app().trayKind(), "status-icon");
  std::thread(serveWatcher).detach();
  ASSERT_TRUE(waitFor([] { return nameOwned.load(); })) << "no session bus";
  EXPECT_TRUE(waitFor([] { return app().trayKind() == "status-notifier"; }));
  std::string name = app().trayBusName();
  {
    std::lock_guard<std::mutex> l(registeredMutex);
    EXPECT_EQ(registered, std::vector<std::string>{name});
  }

  // The host reads the item: a menu of its own, not a menu item, with the icon's pixels.
  GVariant* isMenu =
      callItem(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ItemIsMenu"), "(v)");
  ASSERT_NE(isMenu, nullptr);
  EXPECT_STREQ(g_variant_print(isMenu, FALSE), "(<false>,)");
  g_variant_unref(isMenu);
  GVariant* pixmap =
      callItem(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), "(v)");
  ASSERT_NE(pixmap, nullptr);
  GVariant* pixmaps = nullptr;
  g_variant_get(pixmap, "(v)", &pixmaps);
  EXPECT_EQ(g_variant_n_children(pixmaps), 1u);
  g_variant_unref(pixmaps);
  g_variant_unref(pixmap);

  // The menu in its order, with its labels as the user sees them.
  const gchar* allProperties[] = {nullptr};
  GVariant* layout = callItem(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, allProperties), "(u(ia{sv}av))");
  ASSERT_NE(layout, nullptr);
  std::string printed = g_variant_print(layout, FALSE);
  EXPECT_NE(printed.find("'label': <'Show'>"), std::string::npos) << printed;
  EXPECT_LT(printed.find("'Show'"), printed.find("'Quit'")) << printed;
  g_variant_unref(layout);

  // A left click on the item brings the hidden window back; the menu does not open for it.
  unsigned long xid = app().xid("main");
  ASSERT_FALSE(errorOf(app().window("main")->hide()));
  record_.take();
  GVariant* done = callItem(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                            g_variant_new("(ii)", 10, 10), nullptr);
  if (done != nullptr) g_variant_unref(done);
  EXPECT_TRUE(waitFor([xid] { return windowMapped(xid); }));
  done = callItem(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate",
                  g_variant_new("(ii)", 10, 10), nullptr);
  if (done != nullptr) g_variant_unref(done);
  // The host's menu sends the chosen entry (the second, "Quit").
  done = callItem(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (done != nullptr) g_variant_unref(done);
  EXPECT_TRUE(waitFor([] { return record_.count("menu quit") == 1; }));
  EXPECT_EQ(record_.take(),
            (std::vector<std::string>{"icon left up", "icon middle up", "menu quit"}));
}
