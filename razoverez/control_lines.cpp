#include "razoverez/control_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "audio-common/number_text.h"

namespace korvane::razoverez {

namespace {

// The command word at the start of the line, then any white space: the rest, or nothing when
// the line does not begin with the word.
bool afterWord(std::string_view line, std::string_view word, std::string_view& rest) {
  if (line.substr(0, word.size()) != word) return false;
  rest = line.substr(word.size());
  return true;
}

// One integer field ("%d": white space skipped, an optional sign, digits that fit 32 bits).
bool intField(std::string_view text, std::int32_t& value, std::size_t* end = nullptr) {
  return audio::readIntPrefix(text, value, end);
}

}  // namespace

bool applyControlLine(std::string line, SourceList& sources, TapFlags& flags) {
  if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  const std::string_view text(line);
  std::string_view rest;
  std::int32_t n = 0;

  if (afterWord(text, "gain", rest)) {
    std::size_t used = 0;
    double db = 0.0;
    if (intField(rest, n, &used) && audio::readDoublePrefix(rest.substr(used), db) && n >= 0 &&
        static_cast<std::size_t>(n) < sources.size()) {
      float gain = 0.0f;
      if (db > -60.0) gain = static_cast<float>(std::pow(10.0, db * 0.05));
      // A factor beyond the float range would make the whole mix infinite.
      if (std::isfinite(gain)) {
        sources[static_cast<std::size_t>(n)]->gain.exchange(gain);
        return true;
      }
    }
  }
  if (afterWord(text, "cuelift", rest) && intField(rest, n)) {
    flags.cueLift.exchange(n < 0 ? 0 : (n > 100 ? 100 : n));
    return true;
  }
  if (afterWord(text, "peakshield", rest) && intField(rest, n)) {
    flags.peakShield.exchange(n != 0);
    return true;
  }
  if (afterWord(text, "pause", rest) && intField(rest, n)) {
    flags.paused.exchange(n != 0);
    return true;
  }
  if (text == "quit") {
    flags.stop.exchange(true);
    return true;
  }
  return false;
}

void stdinControlThread(std::shared_ptr<TapShared> shared, int fd) {
  TapFlags& flags = shared->flags;
  // The line being gathered. Each byte is looked at once, whatever the length of the line; a line
  // longer than the bound is dropped (with one message) and the reader goes on after its end.
  std::string line;
  line.reserve(kMaxControlLine);
  bool dropping = false;
  auto endLine = [&] {
    if (!dropping) applyControlLine(line, shared->sources, flags);
    dropping = false;
    line.clear();
  };
  char buffer[4096];
  while (!flags.stop.load()) {
    // Wait in steps so that a stop from elsewhere ends the reader too.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // End of input or a read error: a last line without a line feed still counts.
      if (!line.empty() || dropping) endLine();
      break;
    }
    const char* at = buffer;
    const char* const end = buffer + n;
    while (at < end) {
      const auto* nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* const lineEnd = nl ? nl : end;
      const auto piece = static_cast<std::size_t>(lineEnd - at);
      if (!dropping && line.size() + piece > kMaxControlLine) {
        std::fprintf(stderr, "control line longer than %zu bytes dropped\n", kMaxControlLine);
        dropping = true;
        line.clear();
      }
      if (!dropping) line.append(at, piece);
      at = lineEnd;
      if (nl) {
        ++at;
        endLine();
        if (flags.stop.load()) return;
      }
    }
  }
}

}  // namespace korvane::razoverez
