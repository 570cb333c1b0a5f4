#pragma once
// Runs the built korvane-cli with its output in files of a test folder.

#include <string>
#include <vector>

namespace korvane::testing {

struct CliRun {
  int exitCode = -1;
  std::string out, err;
};

CliRun runCli(const std::string& dir, const std::vector<std::string>& words);

}  // namespace korvane::testing
