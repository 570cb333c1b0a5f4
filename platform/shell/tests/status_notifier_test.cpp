// The tray on a desktop with a StatusNotifier host: a stand-in watcher on the private session
// bus says a host is there, and the shell's tray registers an AppIndicator item with it.
#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/tests/support/outcome_text.h"
#include "support/shell_fixture.h"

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

class StatusNotifierTest : public ShellFixture {
 protected:
  static void SetUpTestSuite() {
    ShellFixture::SetUpTestSuite();
    if (!shell_) return;
    std::thread(serveWatcher).detach();
    ASSERT_TRUE(waitFor([] { return nameOwned.load(); })) << "no session bus";
  }
};

}  // namespace

TEST_F(StatusNotifierTest, TheTrayIsAStatusNotifierItemWhereAHostIsThere) {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Korvane";
  spec.menu = {{"show", "Show"}, {"quit", "Quit"}};
  spec.onMenu = [](const std::string& id) { record_.add("menu " + id); };
  ASSERT_FALSE(errorOf(app().createTray(spec)));
  EXPECT_EQ(app().trayKind(), "appindicator");
  EXPECT_TRUE(waitFor([] {
    std::lock_guard<std::mutex> l(registeredMutex);
    return !registered.empty();
  }));
  record_.take();
  app().injectTrayMenu("quit");
  EXPECT_EQ(record_.take(), std::vector<std::string>{"menu quit"});
}
