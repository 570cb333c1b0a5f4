// The setup step, the tray's menu and icon handlers and the main window's close handling,
// against the in-memory shell and a scripted relay.
#include "app/backend/lib/tray_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/backend/lib/card_hud.h"
#include "app/backend/lib/fake_shell.h"
#include "platform/tests/support/outcome_text.h"
#include "support/fake_relay.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// The constructor only hands the hooks to the fake shell. Nothing of the setup step has happened
// until a test calls runSetup(), so a test can also look at the state before it.
class TraySetup : public ::testing::Test {
 protected:
  explicit TraySetup(std::vector<std::string> args = {"korvane"})
      : context_(std::make_shared<TrayContext>(
            TrayContext{std::move(args), std::make_shared<Relay>(), Overlay{}})),
        shell_(setup()) {
    resetHudStyleForTest();
  }
  shell::ShellSetup setup() {
    shell::ShellSetup s;
    // Captures the fixture and reads context_ when runSetup() calls it, so the step works on the
    // same context the tests inspect.
    s.setup = [this](shell::App& app) { return setup_app(app, context_); };
    s.windowEventHandler = hide_main_on_close;
    return s;
  }
  std::shared_ptr<shell::FakeWindow> window(const std::string& label) {
    // Null when there is no window of that label, so the tests use the pointer itself to ask
    // whether a window is open.
    return std::dynamic_pointer_cast<shell::FakeWindow>(shell_.window(label));
  }

  // The order of these members matters: context_ and shell_ are built after runtime_ and destroyed
  // before it.
  PrivateRuntimeDir runtime_;
  std::shared_ptr<TrayContext> context_;
  shell::FakeShell shell_;
};

class MinimizedStart : public TraySetup {
 protected:
  MinimizedStart() : TraySetup({"korvane", "--minimized"}) {}
};

}  // namespace

TEST_F(TraySetup, TheMenuHasItsItemsInOrder) {
  std::vector<std::string> shown;
  for (const auto& item : trayMenuItems()) shown.push_back(item.id + " " + item.label);
  EXPECT_EQ(shown, (std::vector<std::string>{"show Show", "card Quick Tune card",
                                             "hud Toggle Live Tune HUD", "restart Restart audio",
                                             "quit Quit"}));
}

TEST_F(MinimizedStart, HidesMainAndTheTrayBringsItBack) {
  ASSERT_FALSE(errorOf(shell_.runSetup()));
  EXPECT_FALSE(window("main")->visible());
  using E = shell::TrayIconEvent;
  // Presses, other buttons, double clicks and pointer moves do nothing.
  for (E e : {E{E::Kind::Click, "left", E::State::Down}, E{E::Kind::Click, "right", E::State::Up},
              E{E::Kind::Click, "middle", E::State::Up}, E{E::Kind::DoubleClick, "left"},
              E{E::Kind::Enter, ""}, E{E::Kind::Move, ""}, E{E::Kind::Leave, ""}}) {
    shell_.clickTrayIcon(e);
  }
  EXPECT_FALSE(window("main")->visible());
  shell_.clickTrayIcon({E::Kind::Click, "left", E::State::Up});
  EXPECT_TRUE(window("main")->visible());
  // The exact list also shows that the ignored events above left no trace on the window: after the
  // start's "hide" come only the three calls of the left button's release.
  EXPECT_EQ(window("main")->operations(),
            (std::vector<std::string>{"hide", "unminimize", "show", "focus"}));
}

TEST_F(TraySetup, CloseHidesMainAndClosesTheOthers) {
  ASSERT_FALSE(errorOf(shell_.runSetup()));
  EXPECT_TRUE(window("main")->visible());
  window("main")->close();
  // Closing main must keep it in the shell, merely hidden, or "show" would have nothing to bring
  // back. The card below is really gone after its close.
  ASSERT_TRUE(window("main"));
  EXPECT_FALSE(window("main")->visible());
  shell_.clickTrayMenu("show");
  EXPECT_TRUE(window("main")->visible());
  shell_.clickTrayMenu("card");
  ASSERT_TRUE(window("card"));
  window("card")->close();
  EXPECT_FALSE(window("card"));
}

TEST_F(TraySetup, MenuItemsDoWhatTheySay) {
  // Made before setup, so that its socket is there before any menu item can call it.
  FakeRelay relay(ipc::socketPath(kRelaySocketName));
  ASSERT_FALSE(errorOf(shell_.runSetup()));
  shell_.clickTrayMenu("hud");
  EXPECT_TRUE(window("hud"));
  shell_.clickTrayMenu("hud");
  EXPECT_FALSE(window("hud"));
  shell_.clickTrayMenu("restart");  // on its own thread
  // The click may return before the request is sent, so the test polls. After 10 s without one,
  // the size check below fails instead of the test hanging.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (relay.requests().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_NE(relay.requests()[0].find(R"("method":"restartAudio")"), std::string::npos);
  shell_.clickTrayMenu("nothing");
  // Checked before "quit", so that the 0 below can only come from that item.
  EXPECT_FALSE(shell_.exitCode());
  shell_.clickTrayMenu("quit");
  EXPECT_EQ(shell_.exitCode(), std::optional<int>(0));
}

TEST_F(TraySetup, RemoteControlIsForwardedOnlyAfterSetup) {
  EXPECT_EQ(context_->overlay.control->deliver("volume", "+2"), ControlSink::Delivery::NoCallback);
  ASSERT_FALSE(errorOf(shell_.runSetup()));
  EXPECT_EQ(context_->overlay.control->deliver("volume", "+2"), ControlSink::Delivery::Forwarded);
  // Just one event: the delivery refused before setup was dropped, not kept and sent later.
  ASSERT_EQ(shell_.emitted().size(), 1u);
  EXPECT_EQ(shell_.emitted()[0].name, "remote-control");
  EXPECT_EQ(shell_.emitted()[0].payload.dump(), R"({"arg":"+2","cmd":"volume"})");
  // The tray was made once: a second one is refused.
  EXPECT_TRUE(errorOf(shell_.createTray({})));
}
