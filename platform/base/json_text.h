#pragma once
// JSON in and out: compact writing that never fails, and reading of outside text with a nesting
// limit.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace korvane {

using Json = nlohmann::json;

constexpr int kJsonDepthLimit = 128;

// Compact JSON, keys in ascending byte order (objects are sorted maps), text beyond ASCII written
// as raw UTF-8; invalid UTF-8 inside strings becomes U+FFFD instead of failing.
std::string writeJson(const Json& value);

// Parses one JSON value (white space around it allowed). Throws nlohmann::json::exception with
// the reader's description on bad text, including nesting deeper than kJsonDepthLimit.
Json readJson(std::string_view text);

}  // namespace korvane
