// The stream-tap control against the stand-in tap program.
#include "app/backend/razoverez/razoverez.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/backend/lib/fake_shell.h"
#include "app/backend/razoverez/razoverez_commands.h"
#include "platform/tests/support/outcome_text.h"
#include "support/fake_tap.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

using Args = std::vector<std::string>;

// The spec comes in as a C string, so a source built here cannot hold a NUL; the test that needs
// one builds its TapSource by hand.
TapSource src(const char* kind, const char* spec, double gainDb) { return {kind, spec, gainDb}; }

// The page's example: desktop at -12 dB, the game at 0 dB, voice chat at -6 dB.
std::vector<TapSource> example() {
  // The order is part of the example. The tap takes game, chat, desktop, so the page's sources 0,
  // 1, 2 sit at the tap's positions 2, 0, 1, and a mix-up of the two orders shows in every test
  // that uses this list.
  return {src("desktop", "", -12), src("game", "game.exe", 0), src("chat", "voice.exe", -6)};
}

// Its command line: cue lift 40, peak shield off, output Speakers.
Args exampleArgs() {
  // The sources stand in the tap's order, while the --gain groups follow the page's order and
  // carry the tap's position: the desktop's -12 dB is "2 -12.0", the game's 0 dB is "0 0.0" and
  // the chat's -6 dB is "1 -6.0".
  return {"--game",
          "game.exe",
          "--chat",
          "voice.exe",
          "--desktop",
          "--gain",
          "2",
          "-12.0",
          "--gain",
          "0",
          "0.0",
          "--gain",
          "1",
          "-6.0",
          "--cuelift",
          "40",
          "--no-peakshield",
          "--output",
          "Speakers",
          "--json"};
}

// Polls every 10 ms, because the tap and the readers of its output work beside the test. The
// condition may run many times, so one that sends a control sends it again at each look.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so that a condition that came true during the final sleep
  // still counts and even a zero limit tests it once.
  return condition();
}

class RazoveRezTest : public ::testing::Test {
 protected:
  // GoogleTest calls this also after a failed ASSERT has ended the test body, so a tap is stopped
  // on that path too. The wait covers processes that need a moment to end.
  void TearDown() override {
    tap_.stop();
    EXPECT_TRUE(eventually([&] { return dir_.alive() == 0; })) << "a fake tap was left running";
  }
  void startExample() {
    ASSERT_EQ(errorOf(tap_.start(example(), "Speakers", 40, false)), std::nullopt);
    // A successful start does not mean that the tap has reported yet. Waiting for the first stats
    // lets the tests read them without checking the optional again.
    ASSERT_TRUE(eventually([&] { return tap_.status().stats.has_value(); }));
  }
  // Stops the tap, checks that it is gone and answers (and prints) how long the stop took.
  std::chrono::milliseconds timedStop(const char* what) {
    // The steady clock is not moved by changes of the system time, which would spoil the limits
    // that callers set on the result.
    const auto begun = std::chrono::steady_clock::now();
    tap_.stop();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun);
    // "quit" must be the last line the tap received, also for a tap that ignores it and has to be
    // killed.
    EXPECT_EQ(dir_.input().back(), "quit");
    // Checked once, without waiting: stop() has to return only when the process is gone.
    EXPECT_EQ(dir_.alive(), 0);
    EXPECT_FALSE(tap_.status().running);
    std::printf("stop of a tap that %s: %lld ms\n", what, static_cast<long long>(took.count()));
    return took;
  }
  // Looks at the last line only and waits, since the tap records its input on its own time. An
  // equal line sent earlier would satisfy it too, so a caller has to make sure that the line
  // before was a different one.
  bool inputEndsWith(const std::string& line) {
    return eventually([&] {
      auto in = dir_.input();
      // The empty test comes first because back() on an empty vector is undefined.
      return !in.empty() && in.back() == line;
    });
  }

  // Declared before tap_, so it is built first and destroyed last: the folder is still there while
  // the tap control is being destroyed.
  FakeTapDir dir_;
  RazoveRez tap_{fakeTapFinder()};
};

}  // namespace

TEST(TapCommandLine, TheExampleByteForByte) {
  Outcome<TapCommandLine> line = tapCommandLine(example(), "Speakers", 40, false);
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(line.value().args, exampleArgs());
  // Entry i is the tap's position of the page's source i: the desktop goes to 2, the game to 0,
  // the chat to 1.
  EXPECT_EQ(line.value().positions, (std::vector<std::uint32_t>{2, 0, 1}));
}

TEST(TapCommandLine, OptionsAndFormats) {
  // Without a value the cue lift is 0 and the peak shield stays on, which needs no switch; only
  // false adds --no-peakshield. A cue lift of 250 fits the byte but is cut to 100.
  struct Case {
    std::optional<std::uint8_t> cueLift;
    std::optional<bool> peakShield;
    Args tail;
  } cases[] = {
      {std::nullopt, std::nullopt, {"--cuelift", "0", "--output", "Out", "--json"}},
      {100, true, {"--cuelift", "100", "--output", "Out", "--json"}},
      {250, false, {"--cuelift", "100", "--no-peakshield", "--output", "Out", "--json"}},
  };
  for (const Case& c : cases) {
    // The spec of a "tuned" source is left out of the command line, and the app name keeps its
    // outer spaces. The gains are rounded to one decimal: 2.96 becomes 3.0, and -0.04 becomes -0.0
    // with its sign kept.
    Outcome<TapCommandLine> line =
        tapCommandLine({src("tuned", "ignored", 2.96), src("app", " obs ", -0.04)}, "Out",
                       c.cueLift, c.peakShield);
    ASSERT_TRUE(line.ok());
    Args head = {"--tuned", "--app", " obs ", "--gain", "0", "3.0", "--gain", "1", "-0.0"};
    head.insert(head.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(line.value().args, head);
  }
  EXPECT_EQ(oneDecimal(-6), "-6.0");
  EXPECT_EQ(oneDecimal(0), "0.0");
  EXPECT_EQ(oneDecimal(-60), "-60.0");
  EXPECT_EQ(oneDecimal(12.34), "12.3");
}

TEST(TapCommandLine, ChecksAndTheirTexts) {
  // No source and no output share one text. Kinds are case-sensitive, so "Game" is unknown. A spec
  // of white space alone counts as no app, including the row whose blanks are not all ASCII.
  struct Case {
    std::vector<TapSource> sources;
    std::string output;
    std::string error;
  } cases[] = {
      {{}, "Out", "choose at least one source and an output"},
      {{src("game", "g.exe", 0)}, "", "choose at least one source and an output"},
      {{src("desktop", "", 0), src("desktop", "", 0)}, "Out", "only one desktop source"},
      {{src("game", "  ", 0)}, "Out", "pick an app for the game source"},
      {{src("chat", "\xE3\x80\x80\t", 0)}, "Out", "pick an app for the chat source"},
      {{src("Game", "g.exe", 0)}, "Out", "unknown source kind Game"},
      // The first failing source in the tap's order decides: the desktop comes last.
      {{src("desktop", "", 0), src("bogus", "", 0), src("app", "", 0)},
       "Out",
       "unknown source kind bogus"},
      {{src("desktop", "", 0), src("app", "", 0), src("bogus", "", 0)},
       "Out",
       "pick an app for the app source"},
  };
  for (const Case& c : cases) {
    Outcome<TapCommandLine> line = tapCommandLine(c.sources, c.output, 0, true);
    ASSERT_FALSE(line.ok()) << c.error;
    EXPECT_EQ(line.error(), c.error);
  }
}

TEST(FindRazoveRezExe, LooksBesideTheRelayProgram) {
  TempFolder programs;
  writeScript(programs / "ovx_relay", "exit 0\n");
  ::setenv("OVX_RELAY_EXE", (programs / "ovx_relay").c_str(), 1);
  // The relay program is there, but nothing of the tap's name lies beside it yet.
  EXPECT_EQ(find_razoverez_exe().error(), kTapNotFound);
  std::filesystem::create_directory(programs / "ovx_razoverez");  // a folder is no program
  EXPECT_EQ(find_razoverez_exe().error(), kTapNotFound);
  // The folder has to go before a script can be written under the same name.
  std::filesystem::remove(programs / "ovx_razoverez");
  writeScript(programs / "ovx_razoverez", "exit 0\n");
  EXPECT_EQ(find_razoverez_exe().value(), programs / "ovx_razoverez");
  ::setenv("OVX_RELAY_EXE", "/no/such/folder/ovx_relay", 1);
  EXPECT_EQ(find_razoverez_exe().error(), kTapNotFound);
  ::unsetenv("OVX_RELAY_EXE");
}

TEST(TapStatus, SourcesComeInThePagesOrder) {
  Json a = {{"peakDb", -1}}, b = {{"peakDb", -2}}, c = {{"peakDb", -3}};
  Json stats = {{"t", 5}, {"limitDb", -1.5}, {"sources", {a, b, c}}};
  struct Case {
    // Position i names the tap's entry that belongs at page index i. With {2, 0, 1} the tap's a,
    // b, c become c, a, b; applying the positions the wrong way round would give b, c, a, so the
    // first row also proves the direction. Positions without an entry leave no gap: two entries
    // read through {2, 0, 1} give a, b. Stats that are no object, or whose "sources" is missing or
    // no array, come back unchanged.
    Json stats;
    std::vector<std::uint32_t> positions;
    Json expect;
  } cases[] = {
      // The page sent desktop, game, chat; the tap reports game, chat, desktop.
      {stats, {2, 0, 1}, {{"t", 5}, {"limitDb", -1.5}, {"sources", {c, a, b}}}},
      {{{"sources", {a, b}}}, {2, 0, 1}, {{"sources", {a, b}}}},
      {{{"sources", {a}}}, {2, 1, 0}, {{"sources", {a}}}},
      {{{"sources", Json::array()}}, {}, {{"sources", Json::array()}}},
      {Json::array({1, 2}), {1, 0}, Json::array({1, 2})},
      {"text", {0}, "text"},
      {{{"t", 1}}, {0}, {{"t", 1}}},
      {{{"sources", "none"}}, {0}, {{"sources", "none"}}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(sourcesInPageOrder(k.stats, k.positions), k.expect) << k.stats.dump();
  }
}

TEST_F(RazoveRezTest, BeforeAnyStart) {
  EXPECT_EQ(razoverezStatusJson(tap_.status()),
            (Json{{"running", false}, {"error", ""}, {"stats", nullptr}}));
  // The name is checked before the tap is looked for, so an unknown control gets this text whether
  // or not a tap runs.
  EXPECT_EQ(errorOf(tap_.control("volume", 1)), "unknown RazoveRez control volume");
  EXPECT_EQ(errorOf(tap_.control("peakshield", 1)), kTapNotRunning);
  // Index 5 gets the same answer as 0: without a tap, the index is not what decides the error.
  for (std::uint64_t index : {0ull, 5ull}) EXPECT_EQ(errorOf(tap_.gain(index, 0)), kTapNotRunning);
  // The pause wish is kept although no tap takes it.
  EXPECT_EQ(errorOf(tap_.control("pause", 1)), kTapNotRunning);
  EXPECT_TRUE(tap_.paused());
  // A stop with no tap held must simply return.
  tap_.stop();
  EXPECT_FALSE(tap_.status().running);
}

TEST_F(RazoveRezTest, StartsTheTapAndDrivesItsInput) {
  startExample();
  // Compares what the started process really received, not just what tapCommandLine built.
  EXPECT_EQ(dir_.args(), exampleArgs());
  RazoveRezStatus s = tap_.status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.error, "");
  // The tap reports game (-10), chat (-11), desktop (-12); the page gets desktop, game, chat.
  ASSERT_EQ((*s.stats)["sources"].size(), 3u);
  EXPECT_EQ((*s.stats)["sources"][0]["peakDb"], -12);
  EXPECT_EQ((*s.stats)["sources"][1]["peakDb"], -10);
  EXPECT_EQ((*s.stats)["sources"][2]["peakDb"], -11);
  EXPECT_EQ((*s.stats)["outRmsDb"], -200.0);

  // For the two switches any value but 0 means on, so 7 and -1 are both sent as 1. The cue lift is
  // held to 0 to 100: -5 is sent as 0 and 150 as 100.
  struct Case {
    const char* what;
    int value;
    const char* line;
  } cases[] = {
      {"pause", 7, "pause 1"},
      {"pause", 0, "pause 0"},
      {"peakshield", -1, "peakshield 1"},
      {"peakshield", 0, "peakshield 0"},
      {"cuelift", -5, "cuelift 0"},
      {"cuelift", 150, "cuelift 100"},
      {"cuelift", 30, "cuelift 30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(tap_.control(c.what, c.value)), std::nullopt) << c.line;
    // Each line is awaited before the next control, because the helper sees only the newest line.
    EXPECT_TRUE(inputEndsWith(c.line)) << c.line;
  }
  EXPECT_EQ(errorOf(tap_.gain(0, -6)),
            std::nullopt);  // the page's desktop source: the tap's position 2
  EXPECT_TRUE(inputEndsWith("gain 2 -6.0"));
  // Page index 1 is the game, which the tap holds at position 0.
  EXPECT_EQ(errorOf(tap_.gain(1, -60)), std::nullopt);
  EXPECT_TRUE(inputEndsWith("gain 0 -60.0"));
  // The example has three sources, so 3 is the first index past the end.
  EXPECT_EQ(errorOf(tap_.gain(3, 0)), "no such source");
  EXPECT_EQ(errorOf(tap_.control("volume", 1)), "unknown RazoveRez control volume");
  // Levels whose factor a float cannot hold are refused as errors, and no line is written.
  struct Level {
    double db;
    bool taken;
  } levels[] = {{770.6, true}, {770.7, false}, {1e308, false}, {-1e308, true}};
  for (const Level& l : levels) {
    // Sends a known line first, so that the last line tells the outcome: a level that was taken
    // replaces "gain 2 1.0", a refused one leaves it in place.
    EXPECT_EQ(errorOf(tap_.gain(0, 1)), std::nullopt);
    const std::optional<std::string> e = errorOf(tap_.gain(0, l.db));
    if (l.taken) {
      EXPECT_EQ(e, std::nullopt) << l.db;
      EXPECT_TRUE(inputEndsWith("gain 2 " + oneDecimal(l.db))) << l.db;
    } else {
      EXPECT_EQ(e, kTapGainOutOfRange) << l.db;
      EXPECT_TRUE(inputEndsWith("gain 2 1.0")) << l.db;
    }
  }
}

TEST_F(RazoveRezTest, StopOfATapThatObeysQuit) {
  startExample();
  ASSERT_TRUE(errorOf(tap_.control("pause", 1)) == std::nullopt);
  auto took = timedStop("obeys quit");
  // After a stop the slot is empty, unlike after a tap that ended by itself, whose pid stays held.
  EXPECT_EQ(tap_.heldPid(), std::nullopt);
  // About one poll pause; far less than the second after which it would have been killed.
  EXPECT_LT(took, 900ms);
  // Controls after the stop find no tap.
  EXPECT_EQ(errorOf(tap_.control("pause", 0)), kTapNotRunning);
}

TEST_F(RazoveRezTest, StopOfATapThatIgnoresQuitKillsItAfterAboutASecond) {
  // Set before the start, so that the tap launched next behaves this way.
  dir_.setMode("ignore-quit");
  startExample();
  EXPECT_GE(timedStop("ignores quit"), 950ms);  // 19 pauses of 50 ms at least
}

TEST_F(RazoveRezTest, ATapThatEndsAtOnceShowsItsLastErrorLine) {
  dir_.setMode("exit-now");
  // The start succeeds although the tap fails at once: the launch worked, and the failure shows
  // only in the status afterwards.
  ASSERT_EQ(errorOf(tap_.start(example(), "Speakers", 40, false)), std::nullopt);
  ASSERT_TRUE(eventually([&] { return !tap_.status().running; }));
  // Awaited apart from the end of the run, since the last error line may be read a little after
  // the status stops saying running.
  EXPECT_TRUE(eventually([&] { return tap_.status().error == "no running process 'game.exe'"; }));
  EXPECT_EQ(tap_.status().stats, std::nullopt);
  // The slot still holds the ended tap: controls fail with the write's own text.
  ASSERT_TRUE(tap_.heldPid().has_value());
  // A write to a pipe fails only once its read end is closed, so the first controls may still
  // succeed. This waits until the process is gone or a write fails, and the next check then waits
  // for the exact text.
  ASSERT_TRUE(eventually(
      [&] { return dir_.alive() == 0 || errorOf(tap_.control("cuelift", 1)) != std::nullopt; }));
  EXPECT_TRUE(eventually(
      [&] { return errorOf(tap_.control("cuelift", 1)) == "Broken pipe (os error 32)"; }));
  EXPECT_EQ(errorOf(tap_.gain(0, -3)), "Broken pipe (os error 32)");
}

TEST_F(RazoveRezTest, AFailedCheckHasStillStoppedTheTapAndClearedPause) {
  // The sources are refused for different reasons, yet each case expects the same state
  // afterwards: start() stops the former tap and clears the pause before it checks its arguments.
  struct Case {
    std::vector<TapSource> sources;
    std::string error;
  } cases[] = {
      {{src("Game", "g.exe", 0)}, "unknown source kind Game"},
      {{src("game", "  ", 0)}, "pick an app for the game source"},
      {{src("desktop", "", 0), src("desktop", "", 0)}, "only one desktop source"},
      {{}, "choose at least one source and an output"},
  };
  for (const Case& c : cases) {
    // Every round needs a running, paused tap of its own, because the refused start of the round
    // before has taken the last one down.
    startExample();
    ASSERT_EQ(errorOf(tap_.control("pause", 1)), std::nullopt);
    ASSERT_TRUE(tap_.paused());
    EXPECT_EQ(errorOf(tap_.start(c.sources, "Speakers", 0, true)), c.error);
    EXPECT_FALSE(tap_.paused()) << c.error;
    EXPECT_EQ(tap_.heldPid(), std::nullopt) << c.error;
    EXPECT_EQ(dir_.alive(), 0) << c.error;
    EXPECT_FALSE(tap_.status().running) << c.error;
  }
}

TEST_F(RazoveRezTest, AStartThatCannotRunKeepsTheNewPositions) {
  startExample();
  // All three sources must have arrived, so that the two seen at the end can come only from the
  // new positions and not from a short report.
  ASSERT_TRUE(eventually([&] { return tap_.status().stats->at("sources").size() == 3; }));
  // A NUL cannot go into a command line: nothing is started.
  TapSource withNul{"game", std::string("g\0x.exe", 7), 0};
  // The explicit length of 7 keeps the NUL and what follows it in the string. The source passes
  // the checks on kind and spec, so the positions become {0, 1} before the launch is refused.
  EXPECT_EQ(errorOf(tap_.start({withNul, src("chat", "v.exe", 0)}, "Speakers", 0, true)),
            kNulInArgument);
  EXPECT_EQ(tap_.heldPid(), std::nullopt);
  EXPECT_EQ(dir_.alive(), 0);
  // The earlier run's stats stay, read through the two positions of the refused start.
  RazoveRezStatus s = tap_.status();
  EXPECT_FALSE(s.running);
  ASSERT_TRUE(s.stats.has_value());
  ASSERT_EQ((*s.stats)["sources"].size(), 2u);
  // Positions {0, 1} pick the tap's game (-10) and chat (-11). The earlier {2, 0, 1} would have
  // given three entries with the desktop's -12 first.
  EXPECT_EQ((*s.stats)["sources"][0]["peakDb"], -10);
  EXPECT_EQ((*s.stats)["sources"][1]["peakDb"], -11);

  // With a finder that fails, both the start and the listing hand on the finder's own error text.
  RazoveRez missing([] { return Outcome<std::string>::failure(kTapNotFound); });
  EXPECT_EQ(errorOf(missing.start(example(), "Speakers", 0, true)), kTapNotFound);
  EXPECT_EQ(missing.list_apps().error(), kTapNotFound);
}

TEST_F(RazoveRezTest, ALateReaderOfAnEarlierRunChangesNothing) {
  dir_.setMode("linger");
  startExample();
  // Back to the normal mode before the second start, so that only the first run leaves a helper
  // behind.
  dir_.setMode("run");
  ASSERT_EQ(errorOf(tap_.start({src("game", "game.exe", 0)}, "Speakers", 0, true)), std::nullopt);
  // The earlier run's helper writes for about a second after its tap ended.
  for (int i = 0; i < 30; ++i) {
    // Thirty looks 30 ms apart cover at least 900 ms, most of the time in which the old helper
    // still writes.
    RazoveRezStatus s = tap_.status();
    EXPECT_TRUE(s.running);
    EXPECT_NE(s.error, "late line from an earlier run");
    // The new run may not have reported yet, so missing stats are accepted; a "t" of -1 would have
    // come from the earlier run.
    if (s.stats) {
      EXPECT_NE((*s.stats)["t"], -1);
    }
    std::this_thread::sleep_for(30ms);
  }
}

TEST_F(RazoveRezTest, ConcurrentStartsLeaveOneTap) {
  std::vector<std::thread> starts;
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back(
        [&] { EXPECT_EQ(errorOf(tap_.start(example(), "Speakers", 0, true)), std::nullopt); });
  }
  for (auto& t : starts) t.join();
  // Four recorded pids show that every start launched a tap, and one live process shows that the
  // other three were stopped again. Starts that overlap must not lose track of a child.
  EXPECT_TRUE(eventually([&] { return dir_.lines("pids").size() == 4; }));
  EXPECT_TRUE(eventually([&] { return dir_.alive() == 1; }));
  EXPECT_TRUE(tap_.heldPid().has_value());
}

TEST_F(RazoveRezTest, ApplicationListing) {
  Outcome<Json> apps = tap_.list_apps();
  ASSERT_TRUE(apps.ok()) << apps.error();
  EXPECT_EQ(
      apps.value(),
      Json::parse(
          R"([{"pid":1234,"exe":"game.exe","state":"playing"},{"pid":42,"exe":"voice.exe","state":"idle"}])"));
  // The listing is a separate short run of the same program, with these two arguments alone.
  EXPECT_EQ(dir_.args(), (Args{"--list-apps", "--json"}));
  struct Case {
    const char* mode;
    const char* reason;
  } cases[] = {{"list-empty", "unexpected end of input"}, {"list-bad", "invalid literal"}};
  for (const Case& c : cases) {
    dir_.setMode(c.mode);
    Outcome<Json> bad = tap_.list_apps();
    ASSERT_FALSE(bad.ok()) << c.mode;
    // Only the prefix is compared exactly; the rest is the JSON parser's message, of which a
    // telling part is searched.
    EXPECT_EQ(bad.error().rfind("bad app list: ", 0), 0u) << bad.error();
    EXPECT_NE(bad.error().find(c.reason), std::string::npos) << bad.error();
  }
}

TEST_F(RazoveRezTest, PauseHotKeyAgainstTheShell) {
  shell::FakeShell shell;
  on_pause_hotkey(shell, tap_, kPauseShortcut, true);  // no tap: no event
  EXPECT_TRUE(shell.emitted().empty());
  startExample();
  EXPECT_FALSE(tap_.paused());  // the start cleared it
  // Only a press of the pause shortcut acts. Releases and other shortcuts write no line and emit
  // no event, and the presses alternate: pause 1, pause 0, pause 1.
  struct Step {
    std::string shortcut;
    bool pressed;
    const char* line;  // written to the tap, or null
    std::optional<bool> event;
  } steps[] = {
      {kPauseShortcut, false, nullptr, std::nullopt}, {kPauseShortcut, true, "pause 1", true},
      {kPauseShortcut, false, nullptr, std::nullopt}, {"Ctrl+Alt+Q", true, nullptr, std::nullopt},
      {kPauseShortcut, true, "pause 0", false},       {kPauseShortcut, true, "pause 1", true},
  };
  // The count starts from the lines the tap already has, so each step is measured by what it adds.
  std::size_t events = 0, lines = dir_.input().size();
  for (const Step& s : steps) {
    on_pause_hotkey(shell, tap_, s.shortcut, s.pressed);
    if (s.line != nullptr) {
      ++lines;
      EXPECT_TRUE(inputEndsWith(s.line)) << s.line;
    }
    // Catches a missing or an additional line by the exact count; the short limit is enough
    // because an expected line was awaited just above.
    EXPECT_TRUE(eventually([&] { return dir_.input().size() == lines; }, 100ms));
    if (s.event) {
      ++events;
      ASSERT_TRUE(shell.waitForEvents(events, 5s));
      EXPECT_EQ(shell.emitted().back().name, kPausedEvent);
      EXPECT_EQ(shell.emitted().back().payload, *s.event);
    }
    // Checked for the ignored steps too, where the count must not have moved.
    EXPECT_EQ(shell.emitted().size(), events);
  }
}

// The real stream-tap program on a simulated audio world: the lines this side writes and reads
// are the ones that program speaks.
TEST(RazoveRezWithTheTapProgram, ListsStartsControlsAndStops) {
  // This test needs the real program from the build folder and is skipped where that was not
  // built.
  const std::string exe = std::string(KORVANE_BUILD_DIR) + "/razoverez/ovx_razoverez";
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "no stream-tap program built";
  TempFolder folder;
  Json tone = {{"type", "sine"}, {"frequency", 1000}, {"amplitude", 0.5}};
  // One game plays a sine of amplitude 0.5 on the default headphones, while the tap's output goes
  // to the other device, so the levels expected below can be worked out from this one signal.
  Json world = {{"selfPid", 4242},
                {"devices",
                 {{{"flow", "render"}, {"id", "mix"}, {"name", "Stream Mix"}},
                  {{"flow", "render"}, {"id", "hp"}, {"name", "Headphones"}, {"default", true}}}},
                {"processes",
                 {{{"pid", 100},
                   {"parent", 1},
                   {"image", "/games/Shooter.exe"},
                   {"sessions", {{{"device", "hp"}, {"state", "active"}, {"signal", tone}}}}}}}};
  // The file and the variable that names it have to be in place before the first child starts,
  // since a child gets its environment at its launch.
  writeFile(folder / "world.json", world.dump());
  ::setenv("KORVANE_AUDIO", ("sim:" + (folder / "world.json")).c_str(), 1);
  RazoveRez tap([exe] { return Outcome<std::string>::success(exe); });

  Outcome<Json> apps = tap.list_apps();
  ASSERT_TRUE(apps.ok()) << apps.error();
  ASSERT_TRUE(apps.value().is_array());
  bool listed = false;
  // Searches for the pid instead of comparing the whole list; an entry without a pid counts as 0
  // and does not match.
  for (const Json& app : apps.value()) listed = listed || app.value("pid", 0) == 100;
  EXPECT_TRUE(listed) << apps.value().dump();

  // The game is named by its file name alone, although the simulated process has the full path
  // /games/Shooter.exe.
  ASSERT_EQ(errorOf(tap.start({src("desktop", "", -12), src("game", "Shooter.exe", 0)},
                              "Stream Mix", 40, true)),
            std::nullopt);
  // Later lines read the stats without a check, so both sources must have been reported before the
  // test goes on.
  ASSERT_TRUE(eventually([&] {
    auto s = tap.status().stats;
    return s && s->contains("sources") && (*s)["sources"].size() == 2;
  })) << tap.status().error;
  EXPECT_TRUE(tap.status().running) << tap.status().error;
  std::printf("status: %s\n", writeJson(razoverezStatusJson(tap.status())).c_str());
  // The status speaks in the page's order: the desktop (page index 0, the tap's last source)
  // hears nothing but the game, which it leaves out; the game (page index 1) plays at -6 dB.
  auto level = [&](std::size_t page) {
    // Reads a fresh status at each call. A missing level counts as 0.0, which lies outside the
    // range awaited below and so cannot pass for the game's level.
    return (*tap.status().stats)["sources"][page].value("peakDb", 0.0);
  };
  // The peak of amplitude 0.5 is 20 * log10(0.5), about -6.02 dB.
  ASSERT_TRUE(eventually([&] { return level(1) > -7 && level(1) < -5; })) << level(1);
  EXPECT_EQ(level(0), -180.0);
  // A gain for page index 1 reaches the game, the tap's first source: the output drops 6 dB.
  auto output = [&] { return tap.status().stats->value("outRmsDb", 0.0); };
  // The RMS of the sine is 0.5 / sqrt(2), about 0.354 or -9.03 dB. The desktop source is silent
  // and adds nothing. After the gain of -6 dB the level is near -15.03 dB, inside the half decibel
  // allowed around the next value.
  ASSERT_TRUE(eventually([&] { return std::fabs(output() + 9.03) < 0.5; })) << output();
  EXPECT_EQ(errorOf(tap.gain(1, -6)), std::nullopt);
  EXPECT_TRUE(eventually([&] { return std::fabs(output() + 15.05) < 0.5; })) << output();
  EXPECT_EQ(errorOf(tap.gain(1, 1e308)), kTapGainOutOfRange);
  EXPECT_EQ(errorOf(tap.control("pause", 1)), std::nullopt);
  // The flag comes from the tap's own report, so it proves that the program took the line, not
  // merely that it was written.
  EXPECT_TRUE(eventually([&] { return tap.status().stats->value("paused", false); }));
  EXPECT_TRUE(eventually([&] { return output() == -200.0; })) << output();
  const auto begun = std::chrono::steady_clock::now();
  tap.stop();
  // A tap that had to be killed would take at least 950 ms, so a shorter stop means that it ended
  // by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 900ms);  // it obeyed "quit"
  EXPECT_FALSE(tap.status().running);
  ::unsetenv("KORVANE_AUDIO");
}
