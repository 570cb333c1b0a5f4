/*
 * Drives the command channel the way a page would: a command name and JSON arguments go through
 * the fake shell to the handler, and the one reply is compared as text. Behind the channel stand a
 * fake relay on a socket, a fake tap program and temporary folders, so the tests see both the
 * answer and what was sent on. Much of the checking is on exact error texts, and on argument
 * errors being found before a command has any effect. Relay, overlay and tap are shared between
 * the fixture and the channel, which lets a test look at their state directly.
 */
#include "app/backend/lib/command_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/backend/lib/fake_shell.h"
#include "support/fake_relay.h"
#include "support/fake_tap.h"
#include "support/test_folders.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// Members are built in declaration order, whatever the initializer list says: the private runtime
// directory comes first and outlives the rest, and the shell, whose handler reaches into channel_,
// comes last and is destroyed first.
class CommandChannelTest : public ::testing::Test {
 protected:
  CommandChannelTest()
      : relay_(std::make_shared<Relay>()),
        tap_(std::make_shared<RazoveRez>(fakeTapFinder())),
        channel_(relay_, overlay_, tap_, runtime_),
        shell_(makeSetup()) {}

  shell::ShellSetup makeSetup() {
    shell::ShellSetup s;
    s.commandHandler = [this](const shell::Call& c) { return channel_.invoke_handler(c); };
    return s;
  }
  std::string path() const { return ipc::socketPath(kRelaySocketName); }

  // Calls a command and waits for its one answer: "ok JSON" or "err TEXT".
  std::string call(const std::string& name, Json args) {
    auto reply = shell_.invoke(name, std::move(args));
    if (!reply->wait(10s)) return "no answer";
    // Kept so that TearDown can count the answers; a reply that timed out is not added, and shows
    // up as "no answer" instead.
    replies_.push_back(reply);
    return reply->ok() ? "ok " + reply->value().dump() : "err " + reply->error();
  }

  // A command that answers twice would still satisfy call(), which returns at the first answer, so
  // the count is checked once late answers have had time to arrive.
  void TearDown() override {
    std::this_thread::sleep_for(50ms);  // a second answer would have come by now
    for (auto& r : replies_) EXPECT_EQ(r->answers(), 1);
  }

  PrivateRuntimeDir runtime_dir_;
  std::shared_ptr<Relay> relay_;
  Overlay overlay_;
  TaskRuntime runtime_;
  std::shared_ptr<RazoveRez> tap_;
  CommandChannel channel_;
  shell::FakeShell shell_;
  std::vector<std::shared_ptr<shell::FakeReply>> replies_;
};

}  // namespace

TEST_F(CommandChannelTest, NamesMatchExactly) {
  // Wrong case, one letter too many, one too few and the empty name: none may match by prefix or
  // by ignoring case.
  for (const char* name : {"Relay_call", "relay_calls", "relay_cal", "", "OVERLAY_URL"}) {
    EXPECT_EQ(call(name, Json::object()), std::string("err Command ") + name + " not found");
  }
  EXPECT_EQ(call("overlay_url", Json::object()), R"(ok "http://127.0.0.1:47800/overlay")");
}

TEST_F(CommandChannelTest, RelayCallPassesParamsAndAnswers) {
  // Each listDevices reply carries id 0 although the requests are numbered 0, 1 and 2, so the
  // later calls pass only because the reply's id is not compared with the request's.
  FakeRelay fake(path(), [](const std::string& line, int) {
    if (line.find("listDevices") != std::string::npos) {
      return FakeAction::reply(R"({"id":0,"jsonrpc":"2.0","result":{"render":[]}})");
    }
    if (line.find(R"("status")") != std::string::npos) return FakeAction::reply(R"({"result":{}})");
    return FakeAction::reply(R"({"error":{"code":-32601,"message":"unknown method nope"},"id":1})");
  });
  EXPECT_EQ(call("relay_call", {{"method", "listDevices"}}), R"(ok {"render":[]})");
  // A null params is treated like a missing one: both go out as an empty object.
  EXPECT_EQ(call("relay_call", {{"method", "listDevices"}, {"params", nullptr}}),
            R"(ok {"render":[]})");
  EXPECT_EQ(call("relay_call", {{"method", "listDevices"}, {"params", {1, 2}}}),
            R"(ok {"render":[]})");
  // The extra "relay" argument is ignored, and only the message of the relay's error object comes
  // back, without its code.
  EXPECT_EQ(
      call("relay_call", {{"method", "nope"}, {"params", {{"b", 1}, {"a", 2}}}, {"relay", 1}}),
      "err unknown method nope");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], R"({"id":0,"jsonrpc":"2.0","method":"listDevices","params":{}})");
  EXPECT_EQ(seen[1], R"({"id":1,"jsonrpc":"2.0","method":"listDevices","params":{}})");
  EXPECT_EQ(seen[2], R"({"id":2,"jsonrpc":"2.0","method":"listDevices","params":[1,2]})");
  // Object members go out in alphabetical order, so b, a was sent as a, b.
  EXPECT_EQ(seen[3], R"({"id":3,"jsonrpc":"2.0","method":"nope","params":{"a":2,"b":1}})");
  EXPECT_EQ(call("relay_ensure", {{"args", {"--shared"}}}), R"(ok "running")");
}

// Arguments are checked before a request is numbered or sent. After three bad calls the relay has
// seen nothing, and the first good call still gets id 0.
TEST_F(CommandChannelTest, ArgumentErrorsUseNoRequestId) {
  FakeRelay fake(path());
  EXPECT_EQ(call("relay_call", Json::object()),
            "err invalid args `method` for command `relay_call`: command relay_call missing "
            "required key method");
  EXPECT_EQ(call("relay_call", {{"method", 5}}),
            "err invalid args `method` for command `relay_call`: invalid type: integer `5`, "
            "expected a string");
  // The type check covers the list's elements: the text names the offending 3, not the list.
  EXPECT_EQ(call("relay_ensure", {{"args", {"--shared", 3}}}),
            "err invalid args `args` for command `relay_ensure`: invalid type: integer `3`, "
            "expected a string");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(call("relay_call", {{"method", "status"}}), "ok true");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].rfind(R"({"id":0,)", 0), 0u);
}

TEST_F(CommandChannelTest, RelayFailuresComeBackAsTheirTexts) {
  // No fake relay is started in this test, so the socket file does not exist and the connection
  // fails with that system error.
  EXPECT_EQ(call("relay_call", {{"method", "status"}}),
            "err relay not running (No such file or directory (os error 2))");
  ::setenv("OVX_RELAY_EXE", "/no/such/ovx_relay", 1);
  EXPECT_EQ(call("relay_ensure", {{"args", Json::array()}}),
            "err cannot start /no/such/ovx_relay: No such file or directory (os error 2)");
  ::unsetenv("OVX_RELAY_EXE");
}

TEST_F(CommandChannelTest, OverlayPublishStoresTheText) {
  EXPECT_EQ(call("overlay_publish", Json::object()),
            "err invalid args `state` for command `overlay_publish`: command overlay_publish "
            "missing required key state");
  EXPECT_EQ(call("overlay_publish", {{"state", 1}}),
            "err invalid args `state` for command `overlay_publish`: invalid type: integer `1`, "
            "expected a string");
  // Neither failed call touched the stored state.
  EXPECT_EQ(overlay_.live->version(), 0u);
  // An unknown key, here "tap", does no harm.
  EXPECT_EQ(call("overlay_publish", {{"state", R"({"live":true})"}, {"tap", 1}}), "ok null");
  EXPECT_EQ(call("overlay_publish", {{"state", R"({"live":true})"}}), "ok null");
  EXPECT_EQ(overlay_.live->version(), 1u);  // the same text twice counts once
  EXPECT_EQ(overlay_.live->read(), std::optional<std::string>(R"({"live":true})"));
}

// Nothing is running or set up here, so a command that reached its body would give another error,
// as razoverez_control does with "RazoveRez is not running". The number rows sit just outside the
// accepted types: 300 is above the u8 limit of 255, 4294967296 is 2^32 and too big for i32, -1 is
// no usize, and 1.0 is refused as an i32 although it is whole. The repeated "kind" is parsed from
// text because both copies must reach the check.
TEST_F(CommandChannelTest, ArgumentErrorsComeBeforeTheBody) {
  Json source = {{"kind", "game"}, {"spec", "game.exe"}, {"gainDb", -3.5}};
  struct Case {
    const char* name;
    Json args;
    std::string expect;
  } cases[] = {
      {"set_hud_style", Json::object(),
       "invalid args `query` for command `set_hud_style`: command set_hud_style missing required key query"},
      {"load_feed",
       {{"dir", 5}},
       "invalid args `dir` for command `load_feed`: invalid type: integer `5`, expected a string"},
      {"razoverez_start",
       {{"sources", {source}}, {"output", "Speakers"}, {"cueLift", 300}},
       "invalid args `cueLift` for command `razoverez_start`: invalid value: integer `300`, expected u8"},
      {"razoverez_start",
       {{"sources", {{{"spec", ""}, {"gainDb", 0}}}}, {"output", "x"}},
       "invalid args `sources` for command `razoverez_start`: missing field `kind`"},
      {"razoverez_start",
       readJson(R"({"sources":[{"kind":"game","spec":"x","gainDb":0,"kind":"desktop"}],)"
                R"("output":"x"})"),
       "invalid args `sources` for command `razoverez_start`: duplicate field `kind`"},
      {"razoverez_start",
       {{"sources", {source}}},
       "invalid args `output` for command `razoverez_start`: command razoverez_start missing required key output"},
      {"razoverez_control",
       {{"what", "pause"}, {"value", 1.5}},
       "invalid args `value` for command `razoverez_control`: invalid type: floating point `1.5`, expected i32"},
      {"razoverez_control",
       {{"what", "pause"}, {"value", 1.0}},
       "invalid args `value` for command `razoverez_control`: invalid type: floating point `1.0`, expected i32"},
      {"razoverez_control",
       {{"what", "pause"}, {"value", 4294967296}},
       "invalid args `value` for command `razoverez_control`: invalid value: integer `4294967296`, expected i32"},
      {"razoverez_gain",
       {{"index", -1}, {"gainDb", 0}},
       "invalid args `index` for command `razoverez_gain`: invalid value: integer `-1`, expected usize"},
      {"razoverez_gain",
       {{"index", 1}, {"gainDb", "loud"}},
       "invalid args `gainDb` for command `razoverez_gain`: invalid type: string \"loud\", expected f64"},
      {"autostart_set",
       {{"on", "yes"}},
       "invalid args `on` for command `autostart_set`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.name, c.args), "err " + c.expect) << c.name << " " << c.args.dump();
  }
}

// The answer to autostart_set is the state found afterwards, so switching off gives false, and
// doing it twice is no error.
TEST_F(CommandChannelTest, AutostartCommandsAnswerTheStateReadBack) {
  TempConfigHome config;
  EXPECT_EQ(call("autostart_get", Json::object()), "ok false");
  EXPECT_EQ(call("autostart_set", {{"on", true}}), "ok true");
  EXPECT_EQ(call("autostart_get", Json::object()), "ok true");
  EXPECT_TRUE(std::filesystem::exists(config / "autostart/Korvane.desktop"));
  EXPECT_EQ(call("autostart_set", {{"on", false}}), "ok false");
  EXPECT_EQ(call("autostart_set", {{"on", false}}), "ok false");
  EXPECT_EQ(call("autostart_get", Json::object()), "ok false");
}

TEST_F(CommandChannelTest, UninstallWithoutAnEntryKeepsTheApplicationRunning) {
  TempConfigHome config;
  EXPECT_EQ(call("uninstall_start", Json::object()),
            "err Korvane's uninstall entry was not found. Remove it with the package manager that "
            "installed it instead.");
  // Time for a delayed exit to show itself; an empty exit code then means that none was asked for.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(shell_.exitCode(), std::nullopt);
}

TEST_F(CommandChannelTest, LoadFeedAnswersTheChecksText) {
  TempFolder empty;
  // The text names only the file, not the folder that was passed.
  EXPECT_EQ(call("load_feed", {{"dir", empty.path()}}),
            "err feed.json: No such file or directory (os error 2)");
}

TEST_F(CommandChannelTest, StreamTapCommands) {
  FakeTapDir dir;
  EXPECT_EQ(call("razoverez_status", Json::object()),
            R"(ok {"running":false,"error":"","stats":null})");
  // The desktop is listed first here, but the tap gets it second. The channel's callers keep their
  // own order, and indexes are translated both ways.
  Json sources = {{{"kind", "desktop"}, {"spec", ""}, {"gainDb", -12}},
                  {{"kind", "game"}, {"spec", "game.exe"}, {"gainDb", 0}}};
  EXPECT_EQ(call("razoverez_start", {{"sources", sources}, {"output", "Speakers"}}), "ok null");
  EXPECT_EQ(call("razoverez_control", {{"what", "pause"}, {"value", 1}}), "ok null");
  EXPECT_EQ(call("razoverez_paused", Json::object()), "ok true");
  // An argument error comes before the body: the running tap stays as it was.
  EXPECT_NE(
      call("razoverez_start", {{"sources", sources}, {"output", "Speakers"}, {"cueLift", 300}})
          .find("invalid args `cueLift`"),
      std::string::npos);
  EXPECT_EQ(call("razoverez_paused", Json::object()), "ok true");
  // Index 0 is the desktop, the tap's source 1, so the line sent is "gain 1 -6.0".
  EXPECT_EQ(call("razoverez_gain", {{"index", 0}, {"gainDb", -6}}), "ok null");
  // With two sources the valid indexes are 0 and 1; index 2 is refused and nothing is sent to the
  // tap.
  EXPECT_EQ(call("razoverez_gain", {{"index", 2}, {"gainDb", -6}}), "err no such source");
  // Stats arrive some time after the start, so this polls for up to about 5 seconds (500 x 10 ms).
  for (int i = 0; i < 500 && tap_->status().stats == std::nullopt; ++i)
    std::this_thread::sleep_for(10ms);
  // Drops the leading "ok " so that the rest parses as JSON.
  Json status = Json::parse(call("razoverez_status", Json::object()).substr(3));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["stats"]["sources"][0]["peakDb"], -11);  // the desktop, the tap's second
  // The list as the program printed it, its members in their order.
  EXPECT_EQ(call("razoverez_apps", Json::object()),
            R"(ok [{"pid":1234,"exe":"game.exe","state":"playing"},)"
            R"({"pid":42,"exe":"voice.exe","state":"idle"}])");
  // Unlike the bad cueLift, an empty output passes the argument check and fails in the body. The
  // pause set on the earlier tap is gone afterwards.
  EXPECT_EQ(call("razoverez_start", {{"sources", sources}, {"output", ""}}),
            "err choose at least one source and an output");
  EXPECT_EQ(call("razoverez_paused", Json::object()), "ok false");
  EXPECT_EQ(call("razoverez_stop", Json::object()), "ok null");
  // Everything the tap was told over the whole test: the refused calls left no line, and "quit"
  // appears once although a failed start and a stop both came after the gain.
  EXPECT_EQ(dir.input(), (std::vector<std::string>{"pause 1", "gain 1 -6.0", "quit"}));
  EXPECT_EQ(call("razoverez_control", {{"what", "cuelift"}, {"value", 1}}),
            "err RazoveRez is not running");
}

// The 30 ms pause in the fake keeps each request open long enough for overlapping ones to be
// noticed.
TEST_F(CommandChannelTest, ConcurrentRelayCallsReachTheRelayOneAfterTheOther) {
  FakeRelay fake(path(), [](const std::string&, int) {
    std::this_thread::sleep_for(30ms);
    return FakeAction::reply(R"({"result":"done"})");
  });
  std::vector<std::shared_ptr<shell::FakeReply>> pending;
  // All six are started before any is waited for; call() would wait for each answer in turn and
  // prove nothing.
  for (int i = 0; i < 6; ++i)
    pending.push_back(shell_.invoke("relay_call", {{"method", "status"}}));
  for (auto& r : pending) {
    ASSERT_TRUE(r->wait(10s));
    EXPECT_TRUE(r->ok()) << r->error();
    EXPECT_EQ(r->value(), "done");
    // These replies did not go through call(), so they are added by hand for the count in
    // TearDown.
    replies_.push_back(r);
  }
  EXPECT_EQ(fake.maxConcurrent(), 1);
  EXPECT_EQ(fake.requests().size(), 6u);
  // The six calls share one connection instead of opening one each.
  EXPECT_EQ(fake.connections(), 1);
}
