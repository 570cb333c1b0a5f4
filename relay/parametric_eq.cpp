/*
 * Reads a ParametricEQ text into a preamp level and a list of filter bands. readEqFile chains the
 * two halves: readEqText loads the file under a size limit, and parseParametricEq takes the text
 * apart line by line and word by word. Lines that are not recognised are passed over, while a
 * recognised line with an unusable value stops the parse with its line number. Errors travel as a
 * false result plus an optional message, so errorText may be null throughout.
 */
#include "relay/parametric_eq.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "audio-common/audio_bounds.h"
#include "audio-common/biquad.h"
#include "audio-common/number_text.h"

namespace korvane::relay {

namespace {

// The words are views into the line, not copies, so the text behind it must outlive them. A word
// is never empty, which is what allows the parser to call back() on one unchecked.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The number is appended directly, so what has to end in a space. The constant false lets callers
// report and return in one statement.
bool fail(std::string* errorText, const std::string& what, std::size_t lineNumber) {
  if (errorText) *errorText = what + std::to_string(lineNumber);
  return false;
}

}  // namespace

std::string toUpperText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Matches capitals only, so callers pass the word through toUpperText first. An empty result makes
// the parser skip the line rather than fail.
std::optional<int> peqTypeFromKeyword(std::string_view w) {
  if (w == "PK" || w == "PEQ" || w == "PEAK") return audio::kPeaking;
  if (w == "LS" || w == "LSC" || w == "LSQ") return audio::kLowShelf;
  if (w == "HS" || w == "HSC" || w == "HSQ") return audio::kHighShelf;
  if (w == "LP" || w == "LPQ") return audio::kLowPass;
  if (w == "HP" || w == "HPQ") return audio::kHighPass;
  return std::nullopt;
}

bool parseParametricEq(std::string_view text, PeqSpec& spec, std::string* errorText) {
  // After a failure spec keeps whatever was read before the bad line, so it is only meaningful
  // when the result is true.
  spec = PeqSpec{};
  std::size_t lineNumber = 0;
  std::size_t pos = 0;
  // The comparison includes the end so that a last line without a newline is read: for "A\nB", pos
  // goes 0, 2, 4 and the loop stops after B. An empty text gives one empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty()) continue;
    const std::string first = toUpperText(words[0]);

    // The colon must touch the word; "Preamp -6" matches nothing and is ignored. If several Preamp
    // lines occur, the last one counts.
    if (first == "PREAMP:") {
      double value = 0;
      // A level whose linear gain a float cannot hold would turn every sample infinite.
      if (words.size() < 2 || !audio::readDoublePrefix(words[1], value) ||
          !audio::levelFits(value)) {
        return fail(errorText, "bad Preamp on line ", lineNumber);
      }
      spec.preampDb = value;
      continue;
    }
    if (first.rfind("FILTER", 0) != 0) continue;

    std::size_t w = 1;
    if (w < words.size() && words[w].back() == ':') ++w;  // the filter number, as in "1:"
    // A filter that is not ON is dropped before its numbers are looked at, so bad figures in an
    // OFF line raise no error.
    if (w >= words.size() || toUpperText(words[w]) != "ON") continue;
    ++w;
    if (w >= words.size()) continue;
    const std::optional<int> type = peqTypeFromKeyword(toUpperText(words[w]));
    if (!type) continue;
    ++w;

    PeqBand band;
    band.type = *type;
    bool fcSeen = false;
    // Known keys take the next word as their value, and other words are stepped over singly. In
    // "Fc 105 Hz Gain -2.3 dB", Fc takes 105, Hz is skipped, Gain takes -2.3 and dB is left as the
    // last word.
    while (w < words.size()) {
      if (w + 1 >= words.size()) break;  // a last word has no value: passed over
      const std::string key = toUpperText(words[w]);
      double* target = nullptr;
      if (key == "FC") target = &band.fc;
      if (key == "GAIN") target = &band.gainDb;
      if (key == "Q") target = &band.q;
      if (target == nullptr) {
        ++w;
        continue;
      }
      double value = 0;
      if (!audio::readDoublePrefix(words[w + 1], value))
        return fail(errorText, "bad number on line ", lineNumber);
      *target = value;
      if (target == &band.fc) fcSeen = true;
      w += 2;
    }
    // Written as a negated comparison so that a NaN is refused too, along with zero and negative
    // frequencies.
    if (!fcSeen || !(band.fc > 0)) return fail(errorText, "missing Fc on line ", lineNumber);
    if (!audio::levelFits(band.gainDb)) return fail(errorText, "bad Gain on line ", lineNumber);
    // Every band costs the capture thread time for every sample.
    if (spec.bands.size() >= kMaxEqBands) {
      return fail(errorText, "more than " + std::to_string(kMaxEqBands) + " filters on line ",
                  lineNumber);
    }
    spec.bands.push_back(band);
  }
  return true;
}

bool readEqText(const std::string& path, std::string& text, std::string* errorText) {
  const auto failed = [&](std::string message) {
    if (errorText) *errorText = std::move(message);
    return false;
  };
  text.clear();
  std::error_code ec;
  // The error_code form does not throw for a path that cannot be examined; a missing file passes
  // both type checks and is reported by the open below.
  const std::filesystem::file_status type = std::filesystem::status(path, ec);
  // A folder opens for reading here but holds no text: it is no EQ file, not an empty one.
  if (std::filesystem::is_directory(type)) return failed("cannot open " + path);
  // A FIFO would block the open, a device such as /dev/zero never end.
  if (std::filesystem::exists(type) && !std::filesystem::is_regular_file(type))
    return failed("not a regular file: " + path);
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return failed("cannot open " + path);
  // At most one byte more than the limit is read, so a file that grows while it is read is
  // refused too.
  char chunk[16384];
  // The last, shorter read sets the fail state yet still delivers bytes, hence the gcount test:
  // 20000 bytes arrive as 16384 and then 3616.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxEqFileBytes) {
      text.clear();
      return failed("EQ file larger than 1 MiB: " + path);
    }
  }
  if (file.bad()) return failed("cannot open " + path);
  return true;
}

// When reading fails spec is left untouched; when parsing fails it has already been reset.
bool readEqFile(const std::string& path, PeqSpec& spec, std::string* errorText) {
  std::string text;
  if (!readEqText(path, text, errorText)) return false;
  return parseParametricEq(text, spec, errorText);
}

std::string eqLogLine(const std::string& name, const PeqSpec& spec) {
  char preamp[64];
  // %f writes six decimals, so -6.2 appears as -6.200000.
  std::snprintf(preamp, sizeof preamp, "%f", spec.preampDb);
  return "EQ: " + name + " (" + std::to_string(spec.bands.size()) + " bands, preamp " + preamp +
         " dB)";
}

}  // namespace korvane::relay
