#pragma once
// An operation's answer as the tests compare it: the error text, or none when it succeeded.
#include <optional>
#include <string>

#include "platform/base/outcome.h"

namespace korvane::testing {

inline std::optional<std::string> errorOf(const Outcome<void>& done) {
  if (done.ok()) return std::nullopt;
  return done.error();
}

}  // namespace korvane::testing
