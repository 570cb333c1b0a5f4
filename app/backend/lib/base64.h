#pragma once
// Strict decoding of standard Base64 (the alphabet with "+" and "/", "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The bytes of `text`, or none unless it is canonical Base64: a multiple of four characters of
// the alphabet, exactly the "=" padding its length needs, zero bits beyond the data in the last
// character, and nothing else (no white space, no line breaks).
std::optional<std::string> decodeBase64Strict(std::string_view text);

}  // namespace korvane
