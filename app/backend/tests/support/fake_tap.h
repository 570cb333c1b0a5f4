#pragma once
// The stand-in stream-tap program (tests/fakes/fake_razoverez.cpp) and its log folder.

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/backend/tests/support/test_folders.h"
#include "platform/base/outcome.h"

namespace korvane::testing {

inline std::string fakeTapPath() {
  return std::string(KORVANE_BUILD_DIR) + "/app/backend/fake_razoverez";
}

inline std::function<Outcome<std::string>()> fakeTapFinder() {
  return [] { return Outcome<std::string>::success(fakeTapPath()); };
}

// The log folder of the fake tap, named in $FAKE_TAP_DIR while it lives.
class FakeTapDir : public TempFolder {
 public:
  FakeTapDir() { ::setenv("FAKE_TAP_DIR", path().c_str(), 1); }
  ~FakeTapDir() { ::unsetenv("FAKE_TAP_DIR"); }
  void setMode(const std::string& mode) { writeFile(*this / "mode", mode + "\n"); }
  std::vector<std::string> lines(const std::string& file) const {
    std::ifstream in(*this / file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> args() const { return lines("args"); }
  std::vector<std::string> input() const { return lines("stdin"); }
  // The started fakes that still run (ended ones have been reaped by the backend).
  int alive() const {
    int n = 0;
    for (const auto& p : lines("pids")) {
      if (::kill(std::stoi(p), 0) == 0) ++n;
    }
    return n;
  }
};

}  // namespace korvane::testing
