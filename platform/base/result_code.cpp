/*
 * Formats through an unsigned 32-bit cast, so negative codes print as eight digits.
 */
#include "platform/base/result_code.h"

#include <cstdio>

namespace korvane::platform {

std::string resultCodeHex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
  return text;
}

}  // namespace korvane::platform
