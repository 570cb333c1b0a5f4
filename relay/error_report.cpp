/*
 * Cuts error text to a bounded length, prints it and hands the same cut text to the active service
 * status, if there is one.
 */
#include "relay/error_report.h"

#include <cstdio>

#include "relay/service_status.h"

namespace korvane::relay {

std::string cutUtf8(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void reportError(const std::string& text) {
  const std::string cut = cutUtf8(text, 511);
  std::fprintf(stderr, "error: %s\n", cut.c_str());
  std::fflush(stderr);
  if (ServiceStatus* status = activeServiceStatus.load()) {
    std::lock_guard<std::mutex> hold(status->lock);
    status->message = cut;
  }
}

// Other percent signs are copied as they stand, and arg is not scanned, so a "%s" inside it stays
// text.
void reportError(const char* fmt, const std::string& arg) {
  std::string text;
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      text += arg;
      ++p;
    } else {
      text += *p;
    }
  }
  reportError(text);
}

void printHresultError(const char* what, std::int32_t hr) {
  std::fprintf(stderr, "error: %s failed (hr=0x%08lX)\n", what,
               static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
  std::fflush(stderr);
}

}  // namespace korvane::relay
