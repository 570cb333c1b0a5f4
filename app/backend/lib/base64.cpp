#include "app/backend/lib/base64.h"

namespace korvane {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t chars = last ? 4 - pads : 4;
    unsigned bits = 0;
    for (std::size_t k = 0; k < chars; ++k) {
      int v = sextet(text[i + k]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<unsigned>(v);
    }
    bits <<= 6 * (4 - chars);
    // Two characters carry one byte, three carry two; the bits beyond them must be zero.
    if ((chars == 2 && (bits & 0xFFFF) != 0) || (chars == 3 && (bits & 0xFF) != 0)) {
      return std::nullopt;
    }
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (chars >= 3) out += static_cast<char>((bits >> 8) & 0xFF);
    if (chars == 4) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

}  // namespace korvane
