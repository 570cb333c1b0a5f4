/*
 * Checks how the tap's command line becomes options, sources and flags, and how a program name or
 * number becomes a process id. Most tests go through parse, which runs parseTapOptions against a
 * fixed process list, so their results don't depend on what runs on the machine. One test starts
 * real processes instead and resolves a name through the system's own snapshot. The desktop source
 * comes from a separate call, appendDesktopSource, which has to follow parsing because its
 * position and process id depend on the sources and game already read.
 */
#include "razoverez/tap_options.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/tests/support/temp_dir.h"

// POSIX leaves it to the program to declare this; the spawned processes below inherit the test's
// environment through it.
extern char** environ;

namespace korvane::razoverez {
namespace {

// The order matters: "twin" is listed twice, and the tests expect the first entry, 30, to win.
const std::vector<platform::ProcessSnapshotEntry> kProcesses = {
    {10, 1, "shooter.exe"}, {11, 10, "anticheat"}, {20, 1, "chatter"},
    {30, 1, "twin"},        {31, 1, "twin"},       {40, 1, "ovx_relay"},
};

// The returned function holds its own copy of the list, so it can be called repeatedly and after
// the argument is gone.
ProcessSnapshotter snapshotOf(std::vector<platform::ProcessSnapshotEntry> list) {
  return [list](std::vector<platform::ProcessSnapshotEntry>& out) {
    out = list;
    return true;
  };
}

struct Parsed {
  std::optional<std::string> error;
  TapOptions options;
  SourceList sources;
  TapFlags flags;
};

// The arguments are taken by value because the program name is put in front of them; a caller's
// own list keeps its first option at index 0.
std::unique_ptr<Parsed> parse(std::vector<const char*> args,
                              const ProcessSnapshotter& snapshot = snapshotOf(kProcesses)) {
  args.insert(args.begin(), "ovx_razoverez");
  auto p = std::make_unique<Parsed>();
  p->error = parseTapOptions(static_cast<int>(args.size()), args.data(), p->options, p->sources,
                             p->flags, snapshot);
  return p;
}

TEST(TapOptions, UsageTextIsItsSixLinesOf466Bytes) {
  EXPECT_EQ(std::strlen(kUsageText), 466u);
  int lines = 0;
  for (const char* c = kUsageText; *c; ++c) lines += *c == '\n';
  EXPECT_EQ(lines, 6);
}

TEST(TapOptions, ProcessNamesMatchByFileNameCaseAndOptionalExe) {
  const ProcessSnapshotter snap = snapshotOf(kProcesses);
  struct Row {
    const char* text;
    std::uint32_t pid;
  };
  // Zero means not found. Digits are taken as an id even if no such process is listed ("00077"
  // gives 77), up to 4294967295; one more no longer fits 32 bits and gives 0. Only one ".exe" is
  // optional, and neither a path nor a leading space matches.
  for (const Row& r : {Row{"shooter", 10}, Row{"Shooter.EXE", 10}, Row{"SHOOTER.exe", 10},
                       Row{"chatter.exe", 20}, Row{"chatter", 20}, Row{"twin", 30},
                       Row{"ovx_relay.exe", 40}, Row{"/usr/bin/chatter", 0}, Row{" chatter", 0},
                       Row{"", 0}, Row{"0", 0}, Row{"00077", 77}, Row{"4294967295", 4294967295u},
                       Row{"4294967296", 0}, Row{"nothing", 0}, Row{"chatter.exe.exe", 0}})
    EXPECT_EQ(resolveProcess(r.text, snap), r.pid) << r.text;
  // A snapshot that fails counts as no match, even for a name that is otherwise found.
  EXPECT_EQ(resolveProcess("chatter", [](auto&) { return false; }), 0u);
}

// The state letter of a process in /proc, 0 when it has gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return 0;
  // The program name stands in parentheses and may itself contain spaces or a parenthesis, so the
  // search is for the last one; the state letter follows it after one space.
  return line[line.rfind(')') + 2];
}

TEST(TapOptions, ANameIsResolvedToTheRunningProcessNotToAnEndedOneOfTheSameName) {
  // Two processes of one program: the first has ended and is not yet collected by its parent
  // (it comes first in /proc), the second runs.
  TempDir dir;
  const std::filesystem::path exe = dir.path() / "zombiegame";
  // The copy gets a name of its own so that other sleep processes on the machine can't match.
  std::filesystem::copy_file("/bin/sleep", exe);
  auto spawn = [&](const char* seconds) {
    const std::string path = exe.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(seconds), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  const pid_t ended = spawn("0");
  // Waits up to 10 s (1000 times 10 ms) for the exit. The process stays in state Z because waitpid
  // is not called on it until the end of the test.
  for (int i = 0; i < 1000 && processState(ended) != 'Z'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(processState(ended), 'Z');
  const pid_t running = spawn("30");
  std::vector<platform::ProcessSnapshotEntry> processes;
  ASSERT_TRUE(platform::takeProcessSnapshot(processes));
  bool endedListed = false, runningListed = false;
  for (const auto& p : processes) {
    endedListed |= p.pid == static_cast<DWORD>(ended);
    runningListed |= p.pid == static_cast<DWORD>(running) && p.exeName == "zombiegame";
  }
  EXPECT_FALSE(endedListed);
  EXPECT_TRUE(runningListed);
  EXPECT_EQ(resolveProcess("zombiegame", platform::takeProcessSnapshot),
            static_cast<std::uint32_t>(running));
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ::waitpid(ended, nullptr, 0);
}

TEST(TapOptions, SourcesInCommandLineOrderWithTheDesktopLast) {
  auto p = parse({"--desktop", "--game", "Shooter", "--chat", "20", "--test", "--app", "twin",
                  "--tuned", "--game", "chatter", "--output", "Mix"});
  ASSERT_FALSE(p->error) << *p->error;
  // With a game chosen, the desktop source takes the last game's id (20, chatter) and leaves that
  // tree out; 4242 is used only when there is no game, as in the second case below.
  appendDesktopSource(p->options, p->sources, 4242);
  struct Want {
    const char* name;
    std::uint32_t pid;
    bool include, cueLift;
  };
  const Want want[] = {{"game (Shooter)", 10, true, true},
                       {"chat (20)", 20, true, false},
                       {"test (pink noise)", 0, true, true},
                       {"app (twin)", 30, true, false},
                       {"tuned (Korvane output)", 40, true, true},
                       {"game (chatter)", 20, true, true},
                       {"desktop", 20, false, false}};
  ASSERT_EQ(p->sources.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(p->sources[i]->name, want[i].name);
    EXPECT_EQ(p->sources[i]->pid, want[i].pid) << i;
    EXPECT_EQ(p->sources[i]->includeTree, want[i].include) << i;
    EXPECT_EQ(p->sources[i]->cueLiftApplies, want[i].cueLift) << i;
  }
  EXPECT_EQ(p->options.gamePid, 20u);

  auto alone = parse({"--desktop", "--output", "Mix"});
  appendDesktopSource(alone->options, alone->sources, 4242);
  ASSERT_EQ(alone->sources.size(), 1u);
  EXPECT_EQ(alone->sources[0]->pid, 4242u);
}

TEST(TapOptions, StartGains) {
  // Answers -1 when there is no source at that index, a value no decibel figure can produce.
  auto gainOf = [](std::vector<const char*> args, std::size_t index) {
    auto p = parse(args);
    EXPECT_FALSE(p->error);
    appendDesktopSource(p->options, p->sources, 1);
    return index < p->sources.size() ? p->sources[index]->gain.load() : -1.0f;
  };
  // A gain applies to a source that already exists, so one given before --test leaves it at 1.
  EXPECT_FLOAT_EQ(gainOf({"--gain", "0", "-6", "--test"}, 0), 1.0f);
  // The later gain replaces the earlier one instead of adding to it: -3 dB is 10^(-3/20), about
  // 0.708.
  EXPECT_FLOAT_EQ(gainOf({"--test", "--gain", "0", "-6", "--gain", "0", "-3"}, 0),
                  static_cast<float>(std::pow(10.0, -0.15)));
  EXPECT_FLOAT_EQ(gainOf({"--test", "--gain", "0", "-60"}, 0), 0.001f);
  EXPECT_FLOAT_EQ(gainOf({"--test", "--gain", "-1", "-6"}, 0), 1.0f);
  // Only the leading number is read, so "6dB" counts as 6 dB, a factor of about 1.995.
  EXPECT_FLOAT_EQ(gainOf({"--test", "--gain", "0", "6dB"}, 0), 1.9952623f);
  // An index beyond the sources so far counts only for the desktop source's position.
  const std::vector<const char*> line = {"--game",    "shooter", "--chat", "chatter",
                                         "--desktop", "--gain",  "2",      "-6"};
  EXPECT_FLOAT_EQ(gainOf(line, 2), static_cast<float>(std::pow(10.0, -0.3)));
  // Two sources precede the desktop, so it lands at index 2 and takes the gain given before any
  // source existed. The later gain for index 5 matches nothing and doesn't disturb it.
  EXPECT_FLOAT_EQ(gainOf({"--gain", "2", "-6", "--game", "shooter", "--chat", "chatter",
                          "--desktop", "--gain", "5", "-1"},
                         2),
                  static_cast<float>(std::pow(10.0, -0.3)));
  EXPECT_FLOAT_EQ(gainOf({"--game", "shooter", "--chat", "chatter", "--gain", "2", "-6"}, 1), 1.0f);
  // The second test source does end up at index 1, but a gain kept from earlier is not handed to
  // an ordinary source.
  EXPECT_FLOAT_EQ(gainOf({"--gain", "1", "-6", "--test", "--test"}, 1), 1.0f);
}

TEST(TapOptions, ValuesAndRepeats) {
  auto p = parse({"--cuelift", "150", "--output", "A", "--output", "B", "--seconds", "2.5",
                  "--no-peakshield", "--silent", "--json", "--test", "--test"});
  ASSERT_FALSE(p->error);
  // Values outside 0 to 100 are clamped, not refused: 150 becomes 100, and -5 below becomes 0.
  EXPECT_EQ(p->flags.cueLift.load(), 100);
  EXPECT_EQ(p->options.output, "B");
  EXPECT_EQ(p->options.seconds, 2.5);
  EXPECT_FALSE(p->flags.peakShield.load());
  EXPECT_TRUE(p->flags.silent.load());
  EXPECT_TRUE(p->options.json);
  EXPECT_EQ(p->sources.size(), 2u);
  EXPECT_EQ(parse({"--cuelift", "-5"})->flags.cueLift.load(), 0);
  EXPECT_EQ(parse({"--cuelift", "40abc"})->flags.cueLift.load(), 40);
  // A value is taken by position, whatever it looks like.
  auto g = parse({"--game", "--json"});
  // The option name was consumed as the game's name, so it never switched JSON on.
  EXPECT_EQ(g->error, "no running process '--json'\n");
  EXPECT_FALSE(g->options.json);
}

TEST(TapOptions, ErrorsDiscardTheSourcesSoFar) {
  struct Row {
    std::vector<const char*> args;
    std::string message;
  };
  const std::string usage = kUsageText;
  // Parsing stops at the first error: with "--bogus" ahead of an unknown game, the usage text is
  // the answer. A missing process name is reported as an empty one, while a missing gain or cue
  // lift value gives the usage text.
  const Row rows[] = {
      {{"--help"}, usage},
      {{"--GAME", "shooter"}, usage},
      {{"--output=Mix"}, usage},
      {{""}, usage},
      {{"--test", "--bogus", "--game", "nothing"}, usage},
      {{"--game"}, "no running process ''\n"},
      {{"--game", "0"}, "no running process '0'\n"},
      {{"--chat", "99999999999"}, "no running process '99999999999'\n"},
      {{"--app", "/opt/shooter.exe"}, "no running process '/opt/shooter.exe'\n"},
      {{"--gain", "0"}, usage},
      {{"--gain", "0", "loud"}, usage},
      {{"--gain", "x", "-6"}, usage},
      {{"--gain", "0", "nan"}, usage},
      {{"--gain", "0", "inf"}, usage},
      {{"--gain", "0", "1e999"}, usage},
      {{"--gain", "0", "800"}, usage},  // its factor is beyond a float
      {{"--gain", "99999999999", "0"}, usage},
      {{"--cuelift"}, usage},
      {{"--cuelift", "99999999999"}, usage},
      {{"--seconds", "soon"}, usage},
      {{"--list-apps", "--game", "nothing"}, "no running process 'nothing'\n"},
  };
  for (const Row& r : rows) {
    auto p = parse(r.args);
    ASSERT_TRUE(p->error) << r.args.size();
    EXPECT_EQ(*p->error, r.message) << r.args[0];
    // Holds even where "--test" had already added a source before the bad option.
    EXPECT_TRUE(p->sources.empty());
  }
  const std::vector<platform::ProcessSnapshotEntry> noRelay = {{10, 1, "shooter.exe"}};
  EXPECT_EQ(parse({"--tuned"}, snapshotOf(noRelay))->error, "--tuned: ovx_relay is not running\n");
  // An all-digit process id is taken as it stands.
  auto digits = parse({"--game", "123456"});
  ASSERT_FALSE(digits->error);
  // No entry in the process list has this id, so the number was not checked against it.
  EXPECT_EQ(digits->sources[0]->pid, 123456u);
}

}  // namespace
}  // namespace korvane::razoverez
