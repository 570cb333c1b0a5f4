#pragma once
// ovx_relay as a child process for tests (see ChildProgram).
#include <map>
#include <string>
#include <vector>

#include "platform/tests/support/child_program.h"

namespace korvane::relay {

class RelayProcess : public ChildProgram {
 public:
  // Starts build/relay/ovx_relay with the arguments; env entries are added to (or replace) the
  // test's own environment.
  RelayProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : ChildProgram(std::string(KORVANE_BUILD_DIR) + "/relay/ovx_relay", args, env) {}
};

}  // namespace korvane::relay
