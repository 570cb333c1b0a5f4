// The GTK shell's windows, page origin, bridge and app events, under a display.
#include <chrono>
#include <thread>

#include "platform/tests/support/outcome_text.h"
#include "support/page_server.h"
#include "support/shell_fixture.h"
#include "support/x11_tools.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

class GtkShellTest : public ShellFixture {};

}  // namespace

TEST_F(GtkShellTest, MainWindowOpensWithItsOptionsAndPage) {
  // eval() gives the result as JSON text, so strings come back inside quotes while numbers, arrays
  // and booleans do not.
  EXPECT_EQ(eval("main", "location.href"), "\"korvane://app/index.html\"");
  EXPECT_EQ(eval("main", "document.getElementById('t').textContent"), "\"shell test page\"");
  EXPECT_EQ(eval("main", "[innerWidth, innerHeight]"), "[1280,820]");
  // Whatever the process's locale (C in many sessions), the page has a language it can format in.
  EXPECT_EQ(eval("main", "typeof (1234.5).toLocaleString()"), "\"string\"");
  EXPECT_TRUE(askedForNoDecorations(app().xid("main")));
  // Smaller than the minimum size is refused.
  app().window("main")->setInnerSize(600, 400);
  // The old size of 1280 by 820 meets this condition as well, so it can pass before the request
  // takes effect. The pause and the exact comparison after it show that 600 by 400 was raised to
  // 1024 by 680.
  EXPECT_TRUE(
      waitFor([] { return eval("main", "innerWidth >= 1024 && innerHeight >= 680") == "true"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(eval("main", "[innerWidth, innerHeight]"), "[1024,680]");
  // The page hears of the resize through its window's resized event.
  eval("main",
       "(window.resizes = 0, __KORVANE_SHELL__.window.onResized(() => window.resizes++), 1)");
  // The listener is in place and its counter at zero before the window grows back. The check
  // further down asks only for more than zero, since one resize may be reported in several steps.
  app().window("main")->setInnerSize(1280, 820);
  EXPECT_TRUE(waitForPage("main", "[innerWidth, innerHeight]", "[1280,820]"));
  EXPECT_TRUE(waitForPage("main", "window.resizes > 0", "true"));
  EXPECT_GE(record_.count("main resized"), 1);
  // The picture goes to the build folder, where it can be looked at after the run.
  std::string shot = std::string(KORVANE_BUILD_DIR) + "/shell-test-main.png";
  EXPECT_TRUE(app().saveScreenshot(shot)) << shot;
}

TEST_F(GtkShellTest, InvokeResolvesWithTheAnswerAndRejectsWithThePlainText) {
  EXPECT_EQ(eval("main", "__KORVANE_SHELL__.windowLabel"), "\"main\"");
  // The page turns the answer into JSON and eval() encodes that string once more, hence the
  // escaped quotes in the expected text.
  EXPECT_EQ(eval("main",
                 "__KORVANE_SHELL__.invoke('echo', {a: 1, b: ['x', null]})"
                 ".then(v => JSON.stringify([v.a, v.b]))"),
            R"("[1,[\"x\",null]]")");
  EXPECT_EQ(eval("main", "__KORVANE_SHELL__.invoke('label', {})"), "\"main\"");
  // The answer to this command comes from another thread, yet the promise in the page has to
  // resolve just the same.
  EXPECT_EQ(eval("main", "__KORVANE_SHELL__.invoke('later', {})"), "\"from a worker\"");
  // The typeof shows that the rejection carries a bare string and not an Error object, which page
  // code that prints `e` depends on.
  EXPECT_EQ(eval("main", "__KORVANE_SHELL__.invoke('fail', {}).catch(e => typeof e + ': ' + e)"),
            "\"string: plain failure text\"");
  EXPECT_EQ(eval("main", "__KORVANE_SHELL__.invoke('nope', {}).catch(e => e)"),
            "\"Command nope not found\"");
  EXPECT_EQ(eval("main", "__KORVANE_SHELL__.window.isMaximized()"), "false");
}

TEST_F(GtkShellTest, AnEmittedEventReachesTheListeners) {
  ASSERT_FALSE(errorOf(app().emitAll("remote-control", {{"arg", "+2"}, {"cmd", "volume"}})));
  EXPECT_TRUE(waitForPage("main", "JSON.stringify(window.got)",
                          R"("[{\"arg\":\"+2\",\"cmd\":\"volume\"}]")"));
  // An unlistened handler gets nothing more.
  eval("main", "(window.stop = __KORVANE_SHELL__.listen('x', p => window.gotX = p), 1)");
  app().emitAll("x", 5);
  EXPECT_TRUE(waitForPage("main", "window.gotX", "5"));
  // Resetting gotX to 0 after unlistening makes a late delivery visible: if the listener were
  // still active, the 6 would replace the 0.
  eval("main", "(window.stop(), window.gotX = 0, 1)");
  app().emitAll("x", 6);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(eval("main", "window.gotX"), "0");
}

TEST_F(GtkShellTest, UnknownPathsAre404AndOtherOriginsAreRefused) {
  EXPECT_EQ(eval("main", "fetch('/nope.js').then(r => r.status)"), "404");
  EXPECT_EQ(eval("main", "fetch('index.html').then(r => r.headers.get('content-type'))"),
            "\"text/html; charset=utf-8\"");
  // A live server stands behind the other origin, so staying on the own page shows a refusal and
  // not merely a failed connection.
  PageServer server;
  ASSERT_NE(server.port(), 0);
  std::string other = "http://127.0.0.1:" + std::to_string(server.port()) + "/hud";
  eval("main", "(location.href = '" + other + "', 1)");
  // The refused navigation gives no signal to wait for, so it gets a fixed time in which it could
  // have gone through.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(eval("main", "location.href"), "\"korvane://app/index.html\"");
  EXPECT_EQ(eval("main", "typeof window.open('" + other + "')"), "\"object\"");
  EXPECT_EQ(app().window("other"), nullptr);
}

// Opens three windows in turn to show what earns a page the bridge: an external page gets none,
// the application's own page under another label gets none, and the same page labelled `card` gets
// one.
TEST_F(GtkShellTest, TheHudPageHasNoBridgeAndTheCardHasOne) {
  PageServer server;
  ASSERT_NE(server.port(), 0);
  shell::WindowOptions hud;
  hud.label = "hud";
  hud.content = shell::WindowOptions::Content::External;
  hud.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hud?layout=card";
  hud.width = 300;
  hud.height = 150;
  hud.transparent = true;
  hud.focused = false;
  hud.decorations = false;
  std::string error;
  ASSERT_TRUE(app().createWindow(hud, error)) << error;
  EXPECT_TRUE(waitForPage("hud", "document.readyState", "\"complete\""));
  EXPECT_EQ(eval("hud", "typeof window.__KORVANE_SHELL__"), "\"undefined\"");
  // The script object and the native message handler are checked separately, because a page that
  // lacks only the object could still post messages to the handler directly.
  EXPECT_EQ(
      eval(
          "hud",
          "!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane)"),
      "false");
  // A second window with a label in use is refused.
  EXPECT_EQ(app().createWindow(hud, error), nullptr);
  EXPECT_EQ(error, "a window with the label `hud` already exists");
  // Closing is not taken as immediate: the test polls until the label no longer finds a window.
  ASSERT_FALSE(errorOf(app().window("hud")->close()));
  EXPECT_TRUE(waitFor([] { return app().window("hud") == nullptr; }));

  // The application's own page in a window with another label gets no bridge either.
  shell::WindowOptions other;
  other.label = "other";
  other.url = "index.html";
  ASSERT_TRUE(app().createWindow(other, error)) << error;
  // The address is checked together with the ready state, since a new window can report an empty
  // document as complete before its own page has loaded.
  EXPECT_TRUE(waitForPage("other", "location.href + ' ' + document.readyState",
                          "\"korvane://app/index.html complete\""));
  EXPECT_EQ(eval("other", "typeof window.__KORVANE_SHELL__"), "\"undefined\"");
  ASSERT_FALSE(errorOf(app().window("other")->close()));

  shell::WindowOptions card;
  card.label = "card";
  card.url = "index.html";
  card.width = 380;
  card.height = 540;
  card.resizable = false;
  ASSERT_TRUE(app().createWindow(card, error)) << error;
  EXPECT_TRUE(waitForPage("card", "typeof window.__KORVANE_SHELL__", "\"object\""));
  // The command answers with the label of the calling window, so this shows that calls from the
  // card are not credited to main.
  EXPECT_EQ(eval("card", "__KORVANE_SHELL__.invoke('label', {})"), "\"card\"");
  EXPECT_EQ(eval("card", "[innerWidth, innerHeight]"), "[380,540]");
  // Local storage is shared between the windows of the one web context.
  eval("main", "(localStorage.setItem('k', 'from main'), 1)");
  EXPECT_TRUE(waitForPage("card", "localStorage.getItem('k')", "\"from main\""));
  // The page may close its own card window.
  eval("card", "(__KORVANE_SHELL__.window.close(), 1)");
  EXPECT_TRUE(waitFor([] { return app().window("card") == nullptr; }));
  // A close started by the page must reach the native handler as well, not just remove the window.
  EXPECT_GE(record_.count("card destroyed"), 1);
}

TEST_F(GtkShellTest, AHiddenMainWindowKeepsItsTimersAtFullPace) {
  // Hiding needs a tray to bring the window back; without one it would only be minimised. The
  // object stays in scope to the end, so the tray is there for the whole measurement.
  SystemTraySelection tray;  // hidden, not minimised
  auto main = app().window("main");
  ASSERT_FALSE(errorOf(main->close()));  // the handler hides it
  EXPECT_GE(record_.count("main close"), 1);
  // A close request for main leaves the window in place, unlike the card's close, so its page and
  // timers live on.
  ASSERT_NE(app().window("main"), nullptr);
  std::this_thread::sleep_for(1s);  // throttling, where it happens, starts soon after hiding
  // Ticks and clock are read in one evaluation, so they belong to the same moment. The rate then
  // uses the page's own clock, and delays in eval() or an inexact sleep do not distort it.
  std::string before = eval("main", "[window.ticks, performance.now()]");
  std::this_thread::sleep_for(3s);
  std::string after = eval("main", "[window.ticks, performance.now()]");
  auto parse = [](const std::string& s) {
    double t = 0, n = 0;
    // The order follows the array built in the page: ticks first, then milliseconds.
    std::sscanf(s.c_str(), "[%lf,%lf]", &n, &t);
    return std::pair<double, double>(n, t);
  };
  auto [n0, t0] = parse(before);
  auto [n1, t1] = parse(after);
  // With 30 ticks in 3000 ms this gives 30 / 3.0 = 10 per second, which passes. A timer slowed to
  // one tick a second would give about 1 and fail.
  double perSecond = (n1 - n0) / ((t1 - t0) / 1000.0);
  EXPECT_GE(perSecond, 8.0) << before << " " << after;
  ASSERT_FALSE(errorOf(main->show()));
}

TEST_F(GtkShellTest, MonitorGeometryComesInPhysicalPixels) {
  std::optional<shell::Monitor> m = app().window("main")->currentMonitor();
  ASSERT_TRUE(m.has_value());
  // Expects a display without scaling, where physical and logical pixels are the same.
  EXPECT_EQ(m->scale, 1.0);
  EXPECT_GT(m->width, 0);
  EXPECT_GT(m->height, 0);
}

TEST_F(GtkShellTest, AFixedSizeWindowTakesEachNewInnerSizeAtOnce) {
  shell::WindowOptions o;
  o.label = "fixed";
  o.url = "index.html";
  o.width = 300;
  o.height = 150;
  o.resizable = false;
  o.decorations = false;
  o.focused = false;
  std::string error;
  ASSERT_TRUE(app().createWindow(o, error)) << error;
  EXPECT_TRUE(waitForPage("fixed", "[innerWidth, innerHeight]", "[300,150]"));
  // Smaller in both directions, wider and lower, then back: the window follows every step.
  for (auto [w, h] : {std::pair{250, 120}, std::pair{560, 56}, std::pair{300, 150}}) {
    // Each step waits for the page to report its size before the next one starts, so a size that
    // was skipped or merged with a later one is noticed.
    ASSERT_FALSE(errorOf(app().window("fixed")->setInnerSize(w, h)));
    // Built in the form that eval() returns for an array, without spaces: 560 and 56 give
    // "[560,56]".
    std::string expected = "[" + std::to_string(w) + "," + std::to_string(h) + "]";
    EXPECT_TRUE(waitForPage("fixed", "[innerWidth, innerHeight]", expected))
        << expected << " " << eval("fixed", "[innerWidth, innerHeight]");
  }
  ASSERT_FALSE(errorOf(app().window("fixed")->close()));
  EXPECT_TRUE(waitFor([] { return app().window("fixed") == nullptr; }));
}

TEST_F(GtkShellTest, ThePageMayHideItsWindowWhereTheGrantAllowsIt) {
  SystemTraySelection tray;
  // The bridge's function must exist before it is called, so the test waits for it first.
  EXPECT_TRUE(waitForPage("main", "typeof __KORVANE_SHELL__.window.hide", "\"function\""));
  eval("main", "(__KORVANE_SHELL__.window.hide(), 1)");
  unsigned long xid = app().xid("main");
  // The check looks at the window's mapped state on the X server, not at what the shell says about
  // itself.
  EXPECT_TRUE(waitFor([xid] { return !windowMapped(xid); }));
  ASSERT_FALSE(errorOf(app().window("main")->show()));
  EXPECT_TRUE(waitFor([xid] { return windowMapped(xid); }));
}

// No SystemTraySelection is made here, in contrast to the test before. Hiding is tried from the
// native side and from the page, as both have to keep the window mapped.
TEST_F(GtkShellTest, WithoutATrayAWindowIsNeverHiddenOnlyMinimised) {
  // No system tray and no StatusNotifier host: nothing could bring a hidden window back. (Here,
  // without a window manager, the minimised window stays on the screen; the program's test
  // under a window manager sees it minimised.)
  unsigned long xid = app().xid("main");
  ASSERT_FALSE(errorOf(app().window("main")->hide()));
  eval("main", "(__KORVANE_SHELL__.window.hide(), 1)");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(windowMapped(xid));
  // Undoes the minimising, so the window is not left in that state.
  ASSERT_FALSE(errorOf(app().window("main")->unminimize()));
}

TEST_F(GtkShellTest, PageDialogsAreTheDesktopsOwnTitledWithTheApplicationsName) {
  // The page waits in confirm() until the dialog is answered (asked a little later, once this
  // evaluation has answered).
  eval("main", "(setTimeout(() => { window.answer = confirm('Turn it on?'); }, 300), 1)");
  // The dialog is read as title, colon and message, so one comparison covers both the
  // application's name and the page's text.
  EXPECT_TRUE(waitFor([] { return app().pageDialog() == "Korvane: Turn it on?"; }))
      << app().pageDialog();
  ASSERT_TRUE(app().answerPageDialog(false));
  // window.answer is assigned only when confirm() returns, so its value shows that the page went
  // on with the given answer. The second round answers true, which rules out a fixed result.
  EXPECT_TRUE(waitForPage("main", "window.answer", "false"));
  eval("main", "(setTimeout(() => { window.answer = confirm('Again?'); }, 300), 1)");
  EXPECT_TRUE(waitFor([] { return !app().pageDialog().empty(); }));
  ASSERT_TRUE(app().answerPageDialog(true));
  EXPECT_TRUE(waitForPage("main", "window.answer", "true"));
  // An empty text means that no dialog is open any more.
  EXPECT_EQ(app().pageDialog(), "");
}
