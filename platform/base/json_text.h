#pragma once
// JSON in and out: compact writing that never fails, and reading of outside text with a nesting
// limit. Objects keep their members in the order in which they were written or read, so that an
// answer lists its members in the order its record gives them.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace korvane {

using Json = nlohmann::ordered_json;

constexpr int kJsonDepthLimit = 128;

// Compact JSON, members in their order, text beyond ASCII written as raw UTF-8; invalid UTF-8
// inside strings becomes U+FFFD instead of failing.
std::string writeJson(const Json& value);
// The same with the members of every object in ascending byte order of their keys, for peers
// whose lines are written that way.
std::string writeJsonSorted(const Json& value);

// Parses one JSON value (white space around it allowed). A member that an object repeats is kept
// beside the first one, in its place, so that readers that must refuse repeats can see them
// (lookups find the first). Throws nlohmann::json::exception with the reader's description on bad
// text, including nesting deeper than kJsonDepthLimit.
Json readJson(std::string_view text);

}  // namespace korvane
