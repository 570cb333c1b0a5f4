// The tray, the pause hot key and the click-through HUD under a display, driven through XTEST.
#include <chrono>
#include <thread>

#include "platform/tests/support/outcome_text.h"
#include "support/shell_fixture.h"
#include "support/x11_tools.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

class DesktopInputTest : public ShellFixture {};

// Both windows of the click test come from here. Without a frame or a user-resizable size, the
// page fills the window, so screen positions can be worked out from the position and size alone.
shell::WindowOptions pageWindow(const std::string& label, double w, double h) {
  shell::WindowOptions o;
  o.label = label;
  o.url = "index.html";
  o.width = w;
  o.height = h;
  o.decorations = false;
  o.resizable = false;
  return o;
}

}  // namespace

TEST_F(DesktopInputTest, TrayEventsReachTheHandlersThroughTheRealMenu) {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Korvane";
  spec.menu = {{"show", "Show"}, {"card", "Quick Tune card"}, {"quit", "Quit"}};
  // The handler captures nothing and relies on record_ having static storage, so it holds no
  // pointer into this test's locals.
  spec.onMenu = [](const std::string& id) { record_.add("menu " + id); };
  spec.onIcon = [](const shell::TrayIconEvent& e) {
    record_.add("icon " + e.button +
                (e.state == shell::TrayIconEvent::State::Up ? " up" : " down"));
  };
  ASSERT_FALSE(errorOf(app().createTray(spec)));
  EXPECT_TRUE(app().trayKind() == "status-icon" || app().trayKind() == "status-notifier");
  EXPECT_TRUE(errorOf(app().createTray(spec)));  // one tray icon
  // Drops anything noted during setup, so the comparison below sees only the injected events.
  record_.take();
  app().injectTrayMenu("card");
  app().injectTrayMenu("quit");
  // This id is not in spec.menu and must not reach onMenu; the expected list has no entry for it.
  app().injectTrayMenu("unknown");
  app().injectTrayIcon(
      {shell::TrayIconEvent::Kind::Click, "left", shell::TrayIconEvent::State::Up});
  EXPECT_EQ(record_.take(), (std::vector<std::string>{"menu card", "menu quit", "icon left up"}));
}

TEST_F(DesktopInputTest, ThePauseShortcutReachesTheHandlerOncePerPress) {
  Outcome<std::shared_ptr<shell::X11HotKey>> key = shell::X11HotKey::open("Ctrl+Alt+P");
  ASSERT_TRUE(key.ok()) << key.error();
  ASSERT_FALSE(
      errorOf(key.value()->grab([](bool pressed) { record_.add(pressed ? "press" : "release"); })));
  record_.take();
  // The modifiers go down before P and come up after it, so P is pressed and released while both
  // are held.
  auto chord = [](bool press) {
    if (press) {
      fakeKey("Control_L", true);
      fakeKey("Alt_L", true);
      fakeKey("p", true);
    } else {
      fakeKey("p", false);
      fakeKey("Alt_L", false);
      fakeKey("Control_L", false);
    }
  };
  chord(true);
  // Held down: the keyboard repeats the key, the handler hears nothing more.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(40ms);
    fakeKey("p", true);
  }
  chord(false);
  // Key events arrive asynchronously, so the test polls. The count adds up over the test, which is
  // why the second chord waits for 2.
  ASSERT_TRUE(waitFor([] { return record_.count("release") == 1; }));
  chord(true);
  chord(false);
  ASSERT_TRUE(waitFor([] { return record_.count("release") == 2; }));
  // P alone, or with one modifier, is not the shortcut.
  fakeKey("p", true);
  fakeKey("p", false);
  fakeKey("Control_L", true);
  fakeKey("p", true);
  fakeKey("p", false);
  fakeKey("Control_L", false);
  // That nothing happens cannot be polled for, so stray events get a fixed time to show up before
  // the exact comparison.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(record_.take(), (std::vector<std::string>{"press", "release", "press", "release"}));
  key.value()->release();
}

TEST_F(DesktopInputTest, ClicksGoThroughAWindowThatIgnoresTheCursor) {
  std::string error;
  auto below = app().createWindow(pageWindow("below", 400, 300), error);
  ASSERT_TRUE(below) << error;
  below->setPosition(100, 100);
  ASSERT_TRUE(waitForPage("below", "document.readyState", "\"complete\""));
  shell::WindowOptions hudOptions = pageWindow("hud", 200, 100);
  hudOptions.transparent = true;
  hudOptions.focused = false;
  hudOptions.alwaysOnTop = true;
  auto hud = app().createWindow(hudOptions, error);
  ASSERT_TRUE(hud) << error;
  // The HUD covers x 150 to 350 and y 150 to 250, and the window below covers 100 to 500 and 100
  // to 400. The click at (200, 180) therefore lies in both.
  hud->setPosition(150, 150);
  ASSERT_TRUE(waitForPage("hud", "document.readyState", "\"complete\""));
  // A loaded page does not show that its window is in place on the screen, so this leaves some
  // time before the click.
  std::this_thread::sleep_for(500ms);

  fakeClick(200, 180);  // inside both: the HUD on top takes it
  EXPECT_TRUE(waitForPage("hud", "window.clicks", "1"));
  EXPECT_EQ(eval("below", "window.clicks"), "0");

  ASSERT_FALSE(errorOf(hud->setIgnoreCursorEvents(true)));
  std::this_thread::sleep_for(200ms);
  fakeClick(200, 180);
  EXPECT_TRUE(waitForPage("below", "window.clicks", "1"));
  // The counter is cumulative: still 1 means that the HUD kept its first click and did not see the
  // second.
  EXPECT_EQ(eval("hud", "window.clicks"), "1");
  hud->close();
  below->close();
  EXPECT_TRUE(
      waitFor([] { return app().window("hud") == nullptr && app().window("below") == nullptr; }));
}
