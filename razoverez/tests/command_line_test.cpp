// The program's command line, messages and exit codes, against the program as a child process.
#include <gtest/gtest.h>

#include "razoverez/app_list.h"
#include "razoverez/tap_options.h"
#include "razoverez/tests/support/tap_program.h"

namespace korvane::razoverez::test {
namespace {

using nlohmann::json;

struct Outcome {
  int code;
  std::string out, err;
};

// Runs the program with its input closed at once. The end of input does not stop a mix, so
// arguments that start one need --seconds.
Outcome run(const TapWorld& world, const std::vector<std::string>& args) {
  ChildProgram p(tapExe(), args, simEnv(world));
  p.closeInput();
  const auto code = p.waitExit(std::chrono::seconds(30));
  EXPECT_TRUE(code) << "still running";
  // The code was taken before the kill, so a hung child is still reported as -1; the second wait
  // lets it end before its output is read.
  if (!code) p.signal(SIGKILL);
  p.waitExit(std::chrono::seconds(5));
  return {code.value_or(-1), p.out(), p.err()};
}

TEST(TapCommandLine, MessagesAndExitCodes) {
  json w = standardWorld();
  // Together with the world's Stream Mix this makes "Stream" ambiguous.
  w["devices"].push_back(json{{"flow", "render"}, {"id", "mix2"}, {"name", "Stream Mix B"}});
  // Found by name but refused at Initialize, which separates exit code 1 (the device or system
  // failed) from 2 (the command line cannot be used).
  w["devices"].push_back(json{
      {"flow", "render"},
      {"id", "bad"},
      {"name", "Broken Out"},
      {"faults",
       json::array({json{{"call", "Initialize"}, {"code", "AUDCLNT_E_UNSUPPORTED_FORMAT"}}})}});
  const TapWorld world(w);
  const std::string usage = kUsageText;
  const std::string need = "need at least one source and --output (see --help)\n";
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The first argument in error decides: --bogus gives the usage text before the unknown name
  // after it is looked up. Options are case-sensitive and take no "=" form. A missing process name
  // is looked up as an empty one, while a missing number is a usage error. 4294967296 is 2^32, one
  // more than 32 bits hold; cut to 32 bits it would turn into pid 0. An empty --output counts as
  // none.
  const Row rows[] = {
      {{}, 2, need},
      {{"--help"}, 2, usage},
      {{"--TEST", "--output", "Headphones"}, 2, usage},
      {{"--output=Headphones", "--test"}, 2, usage},
      {{""}, 2, usage},
      {{"--game", "shooter", "--bogus", "--chat", "nothing"}, 2, usage},
      {{"--game"}, 2, "no running process ''\n"},
      {{"--game", "0"}, 2, "no running process '0'\n"},
      {{"--chat", "4294967296"}, 2, "no running process '4294967296'\n"},
      {{"--app", "C:\\Games\\Shooter.exe"}, 2, "no running process 'C:\\Games\\Shooter.exe'\n"},
      {{"--tuned"}, 2, "--tuned: ovx_relay is not running\n"},
      {{"--test", "--gain", "0"}, 2, usage},
      {{"--test", "--gain", "0", "loud"}, 2, usage},
      {{"--test", "--cuelift", "lots"}, 2, usage},
      {{"--test", "--seconds"}, 2, usage},
      {{"--list-apps", "--game", "nothing"}, 2, "no running process 'nothing'\n"},
      {{"--test"}, 2, need},
      {{"--test", "--output", ""}, 2, need},
      {{"--desktop", "--output", "Headphones", "--list-apps", "--json"}, 0, ""},
      {{"--test", "--output", "Speakers"}, 2, "no active render device matches \"Speakers\"\n"},
      {{"--test", "--output", "Stream"},
       2,
       "\"Stream\" matches several devices; be more specific\n"},
      {{"--test", "--output", "Broken"}, 1, "output init failed (0x88890008)\n"},
  };
  for (const Row& r : rows) {
    const Outcome o = run(world, r.args);
    const std::string label = r.args.empty() ? "(none)" : r.args[0] + " ...";
    EXPECT_EQ(o.code, r.code) << label;
    EXPECT_EQ(o.err, r.err) << label;
    // The row that succeeds prints the application list, so only failing rows must leave standard
    // output empty.
    if (r.code != 0) {
      EXPECT_EQ(o.out, "") << label;
    }
  }
  // The rows above compare the output with the same constant the program prints, so they cannot
  // notice an edit of the text itself. This length does, and has to be changed along with it.
  EXPECT_EQ(run(world, {"--help"}).err.size(), 466u);
}

TEST(TapCommandLine, BannerListsTheSourcesWithTheDesktopLast) {
  json w = standardWorld();
  // --tuned looks for this process; without it the program ends with the "not running" message
  // tested above.
  w["processes"].push_back(json{{"pid", 300}, {"parent", 1}, {"image", "/opt/korvane/ovx_relay"}});
  const TapWorld world(w);
  // Names match without regard to case and with or without ".exe": "shooter" finds Shooter.exe and
  // "chatter.exe" finds chatter. The source keeps the name as typed, while the output line shows
  // the device's own name.
  const Outcome o = run(world, {"--desktop", "--game", "shooter", "--test", "--tuned", "--game",
                                "chatter.exe", "--output", "stream mix", "--seconds", "1"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The text up to the first status line, which starts with the elapsed time in five columns. Of
  // the two games the desktop excludes the last one given, pid 200, and it is listed last although
  // it came first on the command line.
  EXPECT_EQ(o.out.substr(0, o.out.find("    1 s")),
            "RazoveRez -> Stream Mix\n"
            "  source: game (shooter) (pid 100, include tree)\n"
            "  source: test (pink noise) (pid 0, include tree)\n"
            "  source: tuned (Korvane output) (pid 300, include tree)\n"
            "  source: game (chatter.exe) (pid 200, include tree)\n"
            "  source: desktop (pid 200, exclude tree)\n");
  // Without a game the desktop leaves out this program itself.
  const Outcome alone = run(world, {"--desktop", "--output", "Stream Mix", "--seconds", "1"});
  EXPECT_NE(alone.out.find("  source: desktop (pid 4242, exclude tree)\n"), std::string::npos);
  // With --json there is no banner: the first line is a status line.
  const Outcome quiet =
      run(world, {"--test", "--output", "Stream Mix", "--json", "--seconds", "1"});
  EXPECT_EQ(quiet.out.substr(0, 6), "{\"t\":1");
}

TEST(TapCommandLine, ApplicationList) {
  json w = standardWorld();
  auto& p = w["processes"];
  // A second session of the game (one JSON entry, two text lines, the state of the first met:
  // the stream mix device comes first), the system sounds, an ended process, a path too long for
  // the name lookup, and a name that would break a careless writer.
  p[0]["sessions"].push_back(json{{"device", "mix"}, {"state", "inactive"}});
  // The system sounds belong to no application: the text list shows them under pid 0, the JSON
  // list leaves them out.
  p.push_back(json{{"pid", 0},
                   {"parent", 0},
                   {"image", ""},
                   {"sessions", json::array({json{{"device", "hp"}, {"state", "active"}}})}});
  p.push_back(json{{"pid", 400},
                   {"parent", 1},
                   {"image", "/usr/bin/gone"},
                   {"running", false},
                   {"sessions", json::array({json{{"device", "hp"}, {"state", "expired"}}})}});
  p.push_back(json{{"pid", 500},
                   {"parent", 1},
                   {"image", "/usr/bin/we\"ird\x01me"},
                   {"sessions", json::array({json{{"device", "mix"}, {"state", "inactive"}}})}});
  p.push_back(json{{"pid", 600},
                   {"parent", 1},
                   {"image", "/usr/bin/" + std::string(300, 'x')},
                   {"sessions", json::array({json{{"device", "mix"}, {"state", "active"}}})}});
  const TapWorld world(w);
  const Outcome text = run(world, {"--list-apps"});
  EXPECT_EQ(text.code, 0) << text.err;
  // Sessions come device by device, so pid 100 appears twice. The text form prints the quote and
  // the control character as they are. A name that cannot be looked up, of an ended process or
  // with too long a path, shows as "?".
  EXPECT_EQ(text.out,
            "Apps with audio sessions:\n"
            "     100  Shooter.exe                      idle\n"
            "     500  we\"ird\x01me                        idle\n"
            "     600  ?                                playing\n"
            "     100  Shooter.exe                      playing\n"
            "     101  voice.exe                        playing\n"
            "     200  chatter                          playing\n"
            "       0  System sounds                    playing\n"
            "     400  ?                                expired\n");
  const Outcome j = run(world, {"--list-apps", "--json"});
  EXPECT_EQ(j.code, 0);
  // One entry per pid. Pid 100 stays "idle" although its second session is playing, because the
  // session met first decides. The quote turns into an underscore and the control character into
  // an escape.
  EXPECT_EQ(j.out,
            "[{\"pid\":100,\"exe\":\"Shooter.exe\",\"state\":\"idle\"},"
            "{\"pid\":500,\"exe\":\"we_ird\\u0001me\",\"state\":\"idle\"},"
            "{\"pid\":600,\"exe\":\"?\",\"state\":\"playing\"},"
            "{\"pid\":101,\"exe\":\"voice.exe\",\"state\":\"playing\"},"
            "{\"pid\":200,\"exe\":\"chatter\",\"state\":\"playing\"},"
            "{\"pid\":400,\"exe\":\"?\",\"state\":\"expired\"}]\n");
  const json parsed = json::parse(j.out);
  for (const json& e : parsed) EXPECT_EQ(e.size(), 3u);

  const TapWorld empty(json{{"devices", json::array()}});
  EXPECT_EQ(run(empty, {"--list-apps"}).out, "Apps with audio sessions:\n");
  EXPECT_EQ(run(empty, {"--list-apps", "--json"}).out, "[]\n");
  const TapWorld broken(json{{"enumerator", "E_FAIL"}, {"devices", json::array()}});
  // A failed enumeration must not look like an empty list: it prints nothing and exits with 1,
  // where a world without devices prints "[]" and succeeds.
  const Outcome failed = run(broken, {"--list-apps", "--json"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
}

TEST(TapCommandLine, JsonNamesAreAlwaysValid) {
  // Quotes and backslashes are replaced one for one, not escaped.
  EXPECT_EQ(jsonSafeName("a\"b\\c"), "a_b_c");
  EXPECT_EQ(jsonSafeName("tab\there\x7f"), "tab\\u0009here\\u007f");
  // Each byte that is not valid UTF-8 becomes one U+FFFD, three bytes long; the valid two-byte
  // letter on the next line passes unchanged.
  EXPECT_EQ(jsonSafeName("bad\xff\xfe"), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(jsonSafeName("Caf\xC3\xA9"), "Caf\xC3\xA9");
  EXPECT_NO_THROW(json::parse("\"" + jsonSafeName("x\x01\xff\"\\") + "\""));
}

}  // namespace
}  // namespace korvane::razoverez::test
