#pragma once
// UTF-8 checks for bytes that come from outside (pipes, sockets, command lines).

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// `bytes` as UTF-8 text with every invalid sequence replaced by U+FFFD (maximal subparts, as the
// Unicode standard recommends).
std::string toUtf8Lossy(std::string_view bytes);

// `text` without the Unicode white space (the White_Space property) at either end.
std::string_view trimWhiteSpace(std::string_view text);

// The pieces of `text` between runs of Unicode white space; empty pieces are dropped.
std::vector<std::string> splitWhiteSpace(std::string_view text);

}  // namespace korvane
