#include "relay/parametric_eq.h"

#include <filesystem>
#include <fstream>

#include "audio-common/biquad.h"
#include "audio-common/number_text.h"

namespace {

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

bool fail(std::string* errorText, const char* what, std::size_t lineNumber) {
  if (errorText) *errorText = std::string(what) + std::to_string(lineNumber);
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

std::optional<int> peqTypeFromKeyword(std::string_view w) {
  if (w == "PK" || w == "PEQ" || w == "PEAK") return kPeaking;
  if (w == "LS" || w == "LSC" || w == "LSQ") return kLowShelf;
  if (w == "HS" || w == "HSC" || w == "HSQ") return kHighShelf;
  if (w == "LP" || w == "LPQ") return kLowPass;
  if (w == "HP" || w == "HPQ") return kHighPass;
  return std::nullopt;
}

bool parseParametricEq(std::string_view text, PeqSpec& spec, std::string* errorText) {
  spec = PeqSpec{};
  std::size_t lineNumber = 0;
  std::size_t pos = 0;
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

    if (first == "PREAMP:") {
      double value = 0;
      if (words.size() < 2 || !readDoublePrefix(words[1], value)) {
        return fail(errorText, "bad Preamp on line ", lineNumber);
      }
      spec.preampDb = value;
      continue;
    }
    if (first.rfind("FILTER", 0) != 0) continue;

    std::size_t w = 1;
    if (w < words.size() && words[w].back() == ':') ++w;  // the filter number, as in "1:"
    if (w >= words.size() || toUpperText(words[w]) != "ON") continue;
    ++w;
    if (w >= words.size()) continue;
    const std::optional<int> type = peqTypeFromKeyword(toUpperText(words[w]));
    if (!type) continue;
    ++w;

    PeqBand band;
    band.type = *type;
    bool fcSeen = false;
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
      if (!readDoublePrefix(words[w + 1], value))
        return fail(errorText, "bad number on line ", lineNumber);
      *target = value;
      if (target == &band.fc) fcSeen = true;
      w += 2;
    }
    if (!fcSeen || !(band.fc > 0)) return fail(errorText, "missing Fc on line ", lineNumber);
    spec.bands.push_back(band);
  }
  return true;
}

bool readEqFile(const std::string& path, PeqSpec& spec, std::string* errorText) {
  std::error_code ec;
  std::ifstream file;
  // A folder opens for reading here but holds no text: it is no EQ file, not an empty one.
  if (!std::filesystem::is_directory(path, ec)) file.open(path, std::ios::binary);
  std::string text;
  if (file.is_open()) {
    char chunk[16384];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
      text.append(chunk, static_cast<std::size_t>(file.gcount()));
    }
  }
  if (!file.is_open() || file.bad()) {
    if (errorText) *errorText = "cannot open " + path;
    return false;
  }
  return parseParametricEq(text, spec, errorText);
}
