// The stream tap on a real sound server (scripts/with-sound-server): process loopback of a
// playing program, the desktop without the game and without this program's own output, and the
// application list. Skipped without the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/process_snapshot.h"
#include "razoverez/tests/support/tap_program.h"

namespace korvane::razoverez::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

#define SKIP_WITHOUT_SERVER()                                                       \
  do {                                                                              \
    const char* kind = std::getenv("KORVANE_SOUND_SERVER");                         \
    if (!kind || !*kind)                                                            \
      GTEST_SKIP() << "needs the private sound server (scripts/with-sound-server)"; \
  } while (0)

fs::path writeSine(const fs::path& dir, const char* name, double freq, double amp) {
  const fs::path p = dir / name;
  std::ofstream f(p, std::ios::binary);
  const std::size_t n = 48000 * 30;
  std::vector<float> buf(2 * n);
  for (std::size_t i = 0; i < n; ++i)
    buf[2 * i] = buf[2 * i + 1] = static_cast<float>(amp * std::sin(2 * M_PI * freq * i / 48000.0));
  f.write(reinterpret_cast<const char*>(buf.data()),
          static_cast<std::streamsize>(buf.size() * sizeof(float)));
  return p;
}

// A player of a raw float file on a sink: pacat, or a copy of it under another name.
std::unique_ptr<ChildProgram> play(const std::string& exe, const fs::path& file) {
  return std::make_unique<ChildProgram>(
      exe, std::vector<std::string>{"--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                    "--latency-msec=20", "--device=speakers", file.string()});
}

struct Result {
  int code;
  std::vector<json> lines;
  std::string out, err;
};

Result runTap(const std::vector<std::string>& args) {
  ChildProgram tap(tapExe(), args);
  tap.closeInput();
  const auto code = tap.waitExit(seconds(30));
  EXPECT_TRUE(code) << "still running";
  Result r{code.value_or(-1), {}, tap.out(), tap.err()};
  if (!r.out.empty() && r.out[0] == '{') r.lines = statusLines(r.out);
  return r;
}

TEST(PulseTap, CapturesTheGameAloneAndTheDesktopWithoutIt) {
  SKIP_WITHOUT_SERVER();
  TempDir dir;
  const fs::path other = dir.path() / "otherplay";
  fs::copy_file("/usr/bin/pacat", other);
  auto game = play("/usr/bin/pacat", writeSine(dir.path(), "game.raw", 1000, 0.5));
  auto chat = play(other.string(), writeSine(dir.path(), "other.raw", 250, 0.25));

  // Both players appear in the list as playing.
  json apps;
  for (int i = 0; i < 50; ++i) {
    const Result list = runTap({"--list-apps", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    apps = json::parse(list.out);
    int playing = 0;
    for (const json& a : apps)
      playing += a["state"] == "playing" && (a["exe"] == "pacat" || a["exe"] == "otherplay");
    if (playing == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<std::string> names;
  for (const json& a : apps) {
    EXPECT_EQ(a.size(), 3u);
    names.push_back(a["exe"]);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "pacat"), names.end()) << apps.dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "otherplay"), names.end()) << apps.dump();

  // The game alone: its level, and nothing of the other program in the mix. The game is named
  // by its file name, unless another pacat runs on this machine (the first would win).
  std::vector<platform::ProcessSnapshotEntry> processes;
  ASSERT_TRUE(platform::takeProcessSnapshot(processes));
  const auto players =
      std::count_if(processes.begin(), processes.end(),
                    [](const platform::ProcessSnapshotEntry& p) { return p.exeName == "pacat"; });
  const std::string gameSpec = players == 1 ? "pacat" : std::to_string(game->pid());
  std::cout << "[ figure   ] the game is --game " << gameSpec << "\n";
  const Result g =
      runTap({"--game", gameSpec, "--output", "Headphones", "--json", "--seconds", "3"});
  ASSERT_EQ(g.code, 0) << g.err;
  ASSERT_GE(g.lines.size(), 3u) << g.out;
  const json& last = g.lines.back();
  EXPECT_EQ(last["sources"][0]["ok"], true);
  EXPECT_NEAR(last["sources"][0]["peakDb"].get<double>(), -6.0, 1.5);
  const double b250 = last["bandsL"][2], b1000 = last["bandsL"][4];
  std::cout << "[ figure   ] game alone: 1 kHz band " << b1000 << " dB, 250 Hz band " << b250
            << " dB\n";
  EXPECT_GT(b1000, -15.0);
  EXPECT_LT(b250, b1000 - 25.0);

  // The desktop without the game: the other program only (the game muted to show it alone).
  const Result d = runTap({"--game", gameSpec, "--desktop", "--gain", "0", "-200", "--output",
                           "Headphones", "--json", "--seconds", "3"});
  ASSERT_EQ(d.code, 0) << d.err;
  ASSERT_GE(d.lines.size(), 3u) << d.out;
  const json& dl = d.lines.back();
  EXPECT_EQ(dl["sources"][1]["ok"], true);
  EXPECT_NEAR(dl["sources"][1]["peakDb"].get<double>(), -12.0, 1.5);
  EXPECT_GT(dl["bandsL"][2].get<double>(), -25.0);
  EXPECT_LT(dl["bandsL"][4].get<double>(), dl["bandsL"][2].get<double>() - 25.0);
}

TEST(PulseTap, TheDesktopDoesNotRecordThisProgramsOwnOutput) {
  SKIP_WITHOUT_SERVER();
  // The tap plays its test signal on the default sink and captures everything but itself there.
  const Result r =
      runTap({"--test", "--desktop", "--output", "Speakers", "--json", "--seconds", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_GE(r.lines.size(), 3u) << r.out;
  for (std::size_t i = 1; i < r.lines.size(); ++i) {
    const json& s = r.lines[i]["sources"];
    EXPECT_GT(s[0]["peakDb"].get<double>(), -60.0);
    EXPECT_EQ(s[1]["ok"], true);
    EXPECT_EQ(s[1]["peakDb"], -180.0) << r.lines[i].dump();
  }
}

}  // namespace
}  // namespace korvane::razoverez::test
