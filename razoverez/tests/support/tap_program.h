#pragma once
// ovx_razoverez as a child process on a simulated world that the test describes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/support/child_program.h"
#include "platform/tests/support/temp_dir.h"

namespace korvane::razoverez::test {

inline std::string tapExe() { return std::string(KORVANE_BUILD_DIR) + "/razoverez/ovx_razoverez"; }

// A world file in a temporary folder; recordings land beside it.
struct TapWorld {
  TempDir dir;
  std::string path;
  explicit TapWorld(const nlohmann::json& world) {
    path = (dir.path() / "world.json").string();
    std::ofstream(path) << world.dump(2);
  }
  std::string file(const std::string& name) const { return (dir.path() / name).string(); }
};

// A render device "Stream Mix" (recorded to mix.wav) and "Headphones"; a game (pid 100, with a
// child 101) and a chat program (pid 200), playing tones on the headphones.
inline nlohmann::json standardWorld() {
  using nlohmann::json;
  auto tone = [](double f, double a) {
    return json{{"type", "sine"}, {"frequency", f}, {"amplitude", a}};
  };
  auto session = [&](double f, double a) {
    return json::array({json{{"device", "hp"}, {"state", "active"}, {"signal", tone(f, a)}}});
  };
  return json{
      {"selfPid", 4242},
      {"devices",
       json::array(
           {json{{"flow", "render"}, {"id", "mix"}, {"name", "Stream Mix"}, {"record", "mix.wav"}},
            json{{"flow", "render"}, {"id", "hp"}, {"name", "Headphones"}, {"default", true}}})},
      {"processes", json::array({json{{"pid", 100},
                                      {"parent", 1},
                                      {"image", "C:\\Games\\Shooter.exe"},
                                      {"sessions", session(1000, 0.5)}},
                                 json{{"pid", 101},
                                      {"parent", 100},
                                      {"image", "C:\\Games\\voice.exe"},
                                      {"sessions", session(250, 0.25)}},
                                 json{{"pid", 200},
                                      {"parent", 1},
                                      {"image", "/usr/bin/chatter"},
                                      {"sessions", session(4000, 0.125)}}})},
  };
}

inline std::map<std::string, std::string> simEnv(const TapWorld& world) {
  return {{"KORVANE_AUDIO", "sim:" + world.path}};
}

// The JSON status lines of a run's output.
inline std::vector<nlohmann::json> statusLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(nlohmann::json::parse(out.substr(start, nl - start)));
  return lines;
}

}  // namespace korvane::razoverez::test
