#pragma once
// Conversions between the UTF-8 text used inside the programs and the wide text of device names
// and other platform strings (one wchar_t per code point here).
#include <string>
#include <string_view>

namespace korvane::platform {

// UTF-8 to wide text. Never fails: each ill-formed sequence becomes U+FFFD.
std::wstring toWide(std::string_view text);
// Wide text to UTF-8. Never fails: a surrogate or a value beyond U+10FFFF becomes U+FFFD.
std::string toUtf8(std::wstring_view text);
// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (valid text is unchanged).
std::string toValidUtf8(std::string_view text);

}  // namespace korvane::platform
