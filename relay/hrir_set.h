#pragma once
// HRIR sets: eight two-channel impulse responses (left ear, right ear), one per speaker slot, read
// from a folder of WAV files or computed for a synthetic spherical head.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/binaural_renderer.h"
#include "relay/speaker_slots.h"

namespace korvane::relay {

struct HrirSet {
  std::int32_t rate = 0;
  std::string name;  // for the log line
  std::array<std::vector<float>, speaker::kCount> left;
  std::array<std::vector<float>, speaker::kCount> right;
};

// The folder of a set name; empty means the synthetic head. `message` (optional) receives the
// not-found text when a named set cannot be found.
std::string resolveHrirSet(const std::string& setName, std::string* message);

// Looks for a named set beside the running executable (exeDir/hrir/NAME; for an installed
// program in PREFIX/lib/korvane, PREFIX/share/korvane/hrir/NAME; then content/hrir/NAME in exeDir
// and up to five folders above it). Empty when not found.
std::string findHrirFolder(const std::string& setName);
// The same search from a given executable folder.
std::string findHrirFolderFrom(const std::string& exeDir, const std::string& setName);

// The longest response an HRIR set may hold, at the stream rate (about 1.4 s at 48 kHz).
inline constexpr std::size_t kMaxHrirTaps = 65536;

// Reads FL.wav .. SR.wav of a folder (LFE.wav optional). `note` (optional) receives the
// resampling note when the files' rate differs from streamRate. A file whose response would be
// longer than kMaxHrirTaps at streamRate is refused before its samples are read.
bool loadHrirFolder(const std::string& folder, std::int32_t streamRate, HrirSet& set,
                    std::string& errorText, std::string* note);

HrirSet makeSyntheticHead(std::int32_t streamRate, std::size_t taps);

std::vector<float> resampleLinear(const std::vector<float>& response, double ratio);

std::size_t longestIr(const HrirSet& set);

// Scales all 16 responses so that the largest spectral magnitude of the non-LFE responses is 1.
void normalizeHrirSet(HrirSet& set);

// Resolves, loads (or synthesises), normalises and builds a renderer for streamRate and block.
// logLines (optional) receives the configuration messages. Empty result: errorText holds why.
std::unique_ptr<BinauralRenderer> loadBinauralRenderer(const std::string& setName,
                                                       std::int32_t streamRate, std::size_t block,
                                                       std::string& errorText,
                                                       std::vector<std::string>* logLines);

}  // namespace korvane::relay
