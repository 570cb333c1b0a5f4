// The Quick Tune card and HUD windows: the style filter, the layout choice, the placement
// arithmetic and the three commands against the in-memory shell.
#include "app/backend/lib/card_hud.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/backend/lib/command_channel.h"
#include "app/backend/lib/fake_shell.h"

using namespace korvane;
using namespace std::chrono_literals;

// Filtering comes first and the layout is then picked from the filtered text, so both steps are
// checked on one row. The rows show letters, digits, = and & surviving, while spaces, %, #, ?,
// angle brackets and the two bytes of a non-ASCII letter are dropped. The layout goes by a
// case-sensitive substring: "layout=barrel" counts as bar, "layout=Bar" falls back to card, and
// bar wins when corner is named too.
TEST(HudStyle, FilterAndLayoutChoice) {
  struct Case {
    std::string query, stored, layout;
    double w, h;
  } cases[] = {
      {"layout=corner&bg=50", "layout=corner&bg=50", "corner", 250, 120},
      {"layout=bar bg=90%", "layout=barbg=90", "bar", 560, 56},
      {"", "", "card", 300, 150},
      {"layout=Bar", "layout=Bar", "card", 300, 150},
      {"layout=barrel", "layout=barrel", "bar", 560, 56},
      {"layout=corner&layout=bar", "layout=corner&layout=bar", "bar", 560, 56},
      {"layout=card&bg=30#x?y=<script>", "layout=card&bg=30xy=script", "card", 300, 150},
      {"layout=c\xc3\xb6rner", "layout=crner", "card", 300, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string stored = filterHudStyle(c.query);
    EXPECT_EQ(stored, c.stored);
    HudLayout l = hudLayoutFor(stored);
    EXPECT_EQ(l.layout, c.layout);
    EXPECT_EQ(l.width, c.w);
    EXPECT_EQ(l.height, c.h);
  }
  // An empty style still leaves the question mark at the end of the address.
  EXPECT_EQ(hudUrl(""), "http://127.0.0.1:47800/hud?");
}

// Monitor bounds are physical pixels and the result is logical, so origin and size are divided by
// the scale before the margins apply. Corner keeps 16 from the right and 64 from the bottom, bar
// is centred 8 below the top, and any other name is placed like card, 20 from the top and right.
TEST(HudStyle, PlacementOnTheMonitor) {
  struct Case {
    shell::Monitor monitor;
    std::string layout;
    double x, y;
  } cases[] = {
      // Scale 1.5 at (0, 0), 2560 x 1440 physical: 1706.67 x 960 logical.
      {{0, 0, 2560, 1440, 1.5}, "corner", 2560 / 1.5 - 250 - 16, 960 - 120 - 64},
      {{0, 0, 2560, 1440, 1.5}, "bar", (2560 / 1.5 - 560) / 2, 8},
      {{0, 0, 2560, 1440, 1.5}, "card", 2560 / 1.5 - 300 - 20, 20},
      {{1920, 0, 1920, 1080, 1.0}, "corner", 1920 + 1920 - 250 - 16, 1080 - 120 - 64},
      {{-1280, 200, 1280, 1024, 1.0}, "bar", -1280 + (1280 - 560) / 2.0, 208},
      {{0, 0, 3840, 2160, 2.0}, "anything else", 1920 - 300 - 20, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    // Turns the layout name back into a style to get the matching size; an unknown name gives the
    // empty style and so the card's 300 x 150.
    HudLayout l = hudLayoutFor(c.layout == "corner" ? "layout=corner"
                               : c.layout == "bar"  ? "layout=bar"
                                                    : "");
    Point p = hudPosition(c.monitor, c.layout, l.width, l.height);
    EXPECT_NEAR(p.x, c.x, 1e-9);
    EXPECT_NEAR(p.y, c.y, 1e-9);
  }
  // Worked through: 2560 / 1.5 = 1706.67, less 250 and 16 is 1440.67; 1440 / 1.5 = 960, less 120
  // and 64 is 776.
  Point example = hudPosition({0, 0, 2560, 1440, 1.5}, "corner", 250, 120);
  EXPECT_NEAR(example.x, 1440.67, 0.005);
  EXPECT_EQ(example.y, 776);
}

namespace {

// Runs commands through the fake shell into a real channel. The shell's handler captures this
// fixture and uses channel_, so shell_ is declared last and destroyed first.
class CardHudCommands : public ::testing::Test {
 protected:
  CardHudCommands()
      : channel_(std::make_shared<Relay>(), Overlay{}, std::make_shared<RazoveRez>(), runtime_),
        shell_(setup()) {
    // The style lives outside the fixture, so one left by an earlier test would change the URL and
    // size expected here.
    resetHudStyleForTest();
  }
  shell::ShellSetup setup() {
    shell::ShellSetup s;
    s.commandHandler = [this](const shell::Call& c) { return channel_.invoke_handler(c); };
    return s;
  }
  std::string call(const std::string& name, Json args = Json::object()) {
    auto reply = shell_.invoke(name, std::move(args));
    if (!reply->wait(10s)) return "no answer";
    return reply->ok() ? "ok " + reply->value().dump() : "err " + reply->error();
  }
  // Gives null when no window has that label, which the tests use to see that a window is closed.
  std::shared_ptr<shell::FakeWindow> window(const std::string& label) {
    return std::dynamic_pointer_cast<shell::FakeWindow>(shell_.window(label));
  }

  TaskRuntime runtime_;
  CommandChannel channel_;
  shell::FakeShell shell_;
};

}  // namespace

TEST_F(CardHudCommands, ToggleHudCreatesClosesAndCreatesAgain) {
  // Has to be set before the toggle, because the position is worked out when the HUD is created.
  shell_.monitor = shell::Monitor{0, 0, 2560, 1440, 1.5};
  EXPECT_EQ(call("toggle_hud"), "ok true");
  auto hud = window("hud");
  ASSERT_TRUE(hud);
  shell::WindowOptions o = hud->options();
  EXPECT_EQ(o.url, "http://127.0.0.1:47800/hud?");
  EXPECT_EQ(o.content, shell::WindowOptions::Content::External);
  EXPECT_EQ(o.title, "Korvane HUD");
  EXPECT_EQ(o.width, 300);
  EXPECT_EQ(o.height, 150);
  EXPECT_TRUE(o.transparent && o.alwaysOnTop && o.skipTaskbar);
  EXPECT_FALSE(o.focused || o.decorations || o.resizable || o.shadow);
  std::vector<std::string> ops = hud->operations();
  ASSERT_EQ(ops.size(), 2u);
  // 2560 / 1.5 - 300 - 20 = 1386.666667, the card layout's place on this monitor.
  EXPECT_EQ(ops[0], "position 1386.666667,20.000000");
  EXPECT_EQ(ops[1], "ignore-cursor on");
  // The answer tells whether the HUD is open after the call, not whether the call worked.
  EXPECT_EQ(call("toggle_hud"), "ok false");
  EXPECT_FALSE(window("hud"));
  EXPECT_EQ(call("toggle_hud"), "ok true");
}

TEST_F(CardHudCommands, AStyleChangeMovesAndReloadsTheOpenHud) {
  // With no HUD open the style is only stored; the toggle below then builds the window from it.
  EXPECT_EQ(call("set_hud_style", {{"query", "layout=bar bg=90%"}}), "ok null");
  EXPECT_EQ(hudStyleForTest(), "layout=barbg=90");
  EXPECT_EQ(call("toggle_hud"), "ok true");
  auto hud = window("hud");
  ASSERT_TRUE(hud);
  EXPECT_EQ(hud->options().width, 560);
  EXPECT_EQ(hud->options().url, "http://127.0.0.1:47800/hud?layout=barbg=90");
  EXPECT_EQ(call("set_hud_style", {{"query", "layout=corner&bg=50"}}), "ok null");
  EXPECT_EQ(window("hud"), hud);  // the same window, resized, moved and reloaded
  std::vector<std::string> ops = hud->operations();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[ops.size() - 3], "size 250.000000x120.000000");
  // On the fake shell's own monitor: 1920 - 250 - 16 = 1654 and 1080 - 120 - 64 = 896.
  EXPECT_EQ(ops[ops.size() - 2], "position 1654.000000,896.000000");
  EXPECT_EQ(ops.back(), "navigate http://127.0.0.1:47800/hud?layout=corner&bg=50");
  EXPECT_EQ(call("toggle_hud"), "ok false");
  EXPECT_EQ(call("set_hud_style", {{"query", 5}}),
            "err invalid args `query` for command `set_hud_style`: invalid type: integer `5`, "
            "expected a string");
}

TEST_F(CardHudCommands, OpenCardMakesOneCardAndRaisesIt) {
  EXPECT_EQ(call("open_card"), "ok null");
  auto card = window("card");
  ASSERT_TRUE(card);
  shell::WindowOptions o = card->options();
  EXPECT_EQ(o.url, "index.html");
  EXPECT_EQ(o.content, shell::WindowOptions::Content::App);
  EXPECT_EQ(o.title, "Korvane — Quick Tune");
  EXPECT_EQ(o.width, 380);
  EXPECT_EQ(o.height, 540);
  EXPECT_TRUE(o.alwaysOnTop && o.focused && o.shadow);
  EXPECT_FALSE(o.resizable || o.decorations || o.skipTaskbar || o.transparent);
  EXPECT_EQ(call("open_card"), "ok null");
  EXPECT_EQ(window("card"), card);
  // The first open recorded no operations, so these two come from the second call alone.
  EXPECT_EQ(card->operations(), (std::vector<std::string>{"show", "focus"}));
  // Closing the card destroys it; the next open makes a new one.
  card->close();
  EXPECT_FALSE(window("card"));
  EXPECT_EQ(call("open_card"), "ok null");
  // The test still holds the closed card, so a new window cannot reuse its address and pass for
  // the old one.
  EXPECT_NE(window("card"), card);
}
