// Reading HRIR set folders and finding named sets beside the executable.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/base/executable_path.h"
#include "relay/hrir_set.h"
#include "relay/wav_file.h"

namespace korvane::relay {

namespace fs = std::filesystem;

namespace {

// The error_code overload makes a missing or unreadable path answer false instead of raising.
bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// A set counts as found as soon as its FL.wav is a regular file; the other files are not looked at
// until loadHrirFolder reads them. The first match wins, so a set right beside the executable
// hides an installed one of the same name.
std::string findHrirFolderFrom(const std::string& exeDir, const std::string& setName) {
  if (exeDir.empty()) return {};
  const fs::path exe(exeDir);
  const fs::path direct = exe / "hrir" / setName;
  if (fileExists(direct / "FL.wav")) return direct.string();
  // An installed relay lives in PREFIX/lib/korvane and its sets in PREFIX/share/korvane/hrir.
  const fs::path installed =
      exe.parent_path().parent_path() / "share" / "korvane" / "hrir" / setName;
  // For exeDir /usr/lib/korvane the parent is /usr/lib, so the candidate is
  // /usr/share/korvane/hrir/NAME. Without the check for "lib", any executable two folders deep
  // would look into an unrelated share folder.
  if (exe.parent_path().filename() == "lib" && fileExists(installed / "FL.wav")) {
    return installed.string();
  }
  fs::path dir = exe;
  // Six rounds cover exeDir and five folders above it. From /a/b the rounds try /a/b and /a, then
  // stop at the root.
  for (int i = 0; i < 6; ++i) {
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;  // a root is never searched
    const fs::path candidate = dir / "content" / "hrir" / setName;
    if (fileExists(candidate / "FL.wav")) return candidate.string();
    dir = parent;
  }
  return {};
}

std::string findHrirFolder(const std::string& setName) {
  const std::string exe = platform::currentExecutablePath();
  if (exe.empty()) return {};
  return findHrirFolderFrom(fs::path(exe).parent_path().string(), setName);
}

// The set is emptied first and filled slot by slot, so after a false return it may hold only some
// speakers and must not be used. Levels are left as the files have them, apart from the resampling
// correction; the caller normalises.
bool loadHrirFolder(const std::string& folder, std::int32_t streamRate, HrirSet& set,
                    std::string& errorText, std::string* note) {
  set = HrirSet{};
  set.rate = streamRate;
  set.name = "HRIR directory " + folder;
  for (int s = 0; s < speaker::kCount; ++s) {
    const std::string path =
        (fs::path(folder) / (std::string(speaker::kNames[s]) + ".wav")).string();
    // Only LFE may be absent; for the other speakers a missing file fails in open. A status error
    // other than "no such file" stops the load, so that an unreadable LFE.wav does not pass for an
    // absent one.
    if (s == speaker::LFE) {
      std::error_code ec;
      const fs::file_status st = fs::status(path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        errorText = "cannot check " + path + ": " + ec.message();
        return false;
      }
      if (!fs::exists(st)) continue;
    }
    // The layout and the length are checked before any sample is read.
    WavReader reader;
    if (!reader.open(path, &errorText)) return false;
    if (reader.channels() != 2) {
      errorText = path + ": expected 2 channels (left ear, right ear), got " +
                  std::to_string(reader.channels());
      return false;
    }
    // The same rounding up as in resampleLinear, so this is the length the response will really
    // have: 1000 frames at 44100 Hz become 1089 taps at 48000 Hz. Comparing as doubles keeps a
    // huge frame count from wrapping.
    const double taps = std::ceil(static_cast<double>(reader.frames()) *
                                  (reader.sampleRate() == streamRate
                                       ? 1.0
                                       : static_cast<double>(streamRate) / reader.sampleRate()));
    if (taps > static_cast<double>(kMaxHrirTaps)) {
      errorText = path + ": response too long for an HRIR (" + std::to_string(std::llround(taps)) +
                  " taps at " + std::to_string(streamRate) + " Hz, at most " +
                  std::to_string(kMaxHrirTaps) + ")";
      return false;
    }
    WavData wav;
    wav.sampleRate = reader.sampleRate();
    wav.channels = reader.channels();
    if (!reader.readAll(wav.samples, &errorText)) return false;
    const std::size_t frames = wav.samples.size() / 2;
    std::vector<float> left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = wav.samples[2 * i];
      right[i] = wav.samples[2 * i + 1];
    }
    if (wav.sampleRate != streamRate) {
      // Each resampled file overwrites the note, so the caller gets one message for the set, not
      // one per file.
      if (note)
        *note = "HRIR rate " + std::to_string(wav.sampleRate) + " Hz != stream rate " +
                std::to_string(streamRate) +
                " Hz; resampled linearly (use a matching set for best quality)";
      const double ratio = static_cast<double>(streamRate) / wav.sampleRate;
      left = resampleLinear(left, ratio);
      right = resampleLinear(right, ratio);
      // Resampling by a ratio of 2 gives about twice as many taps and so twice their sum; dividing
      // by the ratio keeps the gain. Normalising later would not even this out between files of
      // different rates, since it uses one factor for the whole set.
      const float scale = static_cast<float>(1.0 / ratio);
      for (auto& v : left) v *= scale;
      for (auto& v : right) v *= scale;
    }
    set.left[s] = std::move(left);
    set.right[s] = std::move(right);
  }
  // Done after the loop, when FC is sure to be loaded. An LFE.wav with no frames is treated like a
  // missing one.
  if (set.left[speaker::LFE].empty() && set.right[speaker::LFE].empty()) {
    set.left[speaker::LFE] = set.left[speaker::FC];
    set.right[speaker::LFE] = set.right[speaker::FC];
  }
  return true;
}

}  // namespace korvane::relay
