/*
 * Parses a number at the start of a text: each reader steps over blanks and a sign itself, checks
 * the character that follows and lets std::from_chars take the number into a local. The outputs
 * are written only after the last check, so a refused text leaves value and end untouched. The
 * count in end runs from the start of the text, blanks and sign included.
 */
#include "audio-common/number_text.h"

#include <charconv>
#include <cmath>

namespace korvane::audio {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Where the number begins: after the leading blanks and one optional sign.
std::size_t afterBlanksAndSign(std::string_view text, bool& negative) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  return i;
}

}  // namespace

bool readDoublePrefix(std::string_view text, double& value, std::size_t* end) {
  bool negative = false;
  const std::size_t i = afterBlanksAndSign(text, negative);
  // from_chars takes no sign of its own here; a second sign is no number.
  if (i >= text.size() || text[i] == '+' || text[i] == '-') return false;
  double v = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // from_chars also accepts spellings such as inf and nan without an error, so the finite test has
  // to refuse them.
  if (ec != std::errc() || !std::isfinite(v)) return false;
  value = negative ? -v : v;
  if (end) *end = static_cast<std::size_t>(ptr - text.data());
  return true;
}

bool readUnsignedPrefix(std::string_view text, std::uint64_t max, std::uint64_t& value,
                        std::size_t* end) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  // Refuses a minus sign, and a second sign after the plus.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  std::uint64_t v = 0;
  const char* first = text.data() + i;
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), v, 10);
  if (ec != std::errc() || v > max) return false;
  value = v;
  if (end) *end = static_cast<std::size_t>(ptr - text.data());
  return true;
}

bool readIntPrefix(std::string_view text, std::int32_t& value, std::size_t* end) {
  bool negative = false;
  const std::size_t i = afterBlanksAndSign(text, negative);
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v, 10);
  // The magnitude is read unsigned because the negative side reaches one further: -2147483648
  // passes while 2147483648 is refused.
  const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  if (ec != std::errc() || v > limit) return false;
  // Negated in 64 bits, as 2147483648 itself does not fit 32 signed bits.
  value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v))
                   : static_cast<std::int32_t>(v);
  if (end) *end = static_cast<std::size_t>(ptr - text.data());
  return true;
}

}  // namespace korvane::audio
