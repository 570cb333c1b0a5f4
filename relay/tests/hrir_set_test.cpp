/*
 * Follows a set of head-related impulse responses from its name to a working renderer.
 * resolveHrirSet() turns a name into a folder, or into an empty path that stands for the synthetic
 * head; loadHrirFolder() reads one two-channel file per speaker and resamples it to the stream
 * rate; normalizeHrirSet() scales a whole set by one factor. loadBinauralRenderer() goes from the
 * name to the renderer in one call and is tested last. Resampling and spectrum results are
 * compared with values computed directly in the tests.
 */
#include "relay/hrir_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <random>

#include "relay/tests/support/hrir_fixture.h"
#include "relay/tests/support/special_files.h"
#include "relay/wav_file.h"

namespace korvane::relay {

namespace fs = std::filesystem;

namespace {

// Gives each speaker and ear a different response, so that a mix-up of files or channels shows up
// in a comparison.
std::array<EarPair, 8> impulseSet(std::size_t length) {
  std::array<EarPair, 8> pairs;
  for (int s = 0; s < 8; ++s) pairs[s] = {impulse(length, s), impulse(length, s + 1, 0.5f)};
  return pairs;
}

// Largest DFT magnitude of a response zero-padded to m points, computed directly.
double maxDftMagnitude(const std::vector<float>& h, std::size_t m) {
  double best = 0;
  // The input is real, so the bins above m / 2 only mirror those below.
  for (std::size_t k = 0; k <= m / 2; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < h.size(); ++n)
      sum += static_cast<double>(h[n]) *
             std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * n) / m);
    best = std::max(best, std::abs(sum));
  }
  return best;
}

TEST(HrirSet, ResolvesNamesPathsAndTheSyntheticHead) {
  std::string msg;
  // An empty path means the synthetic head. Asked for by name it is no error, so msg stays empty.
  EXPECT_EQ(resolveHrirSet("synthetic", &msg), "");
  EXPECT_EQ(msg, "");
  // Text with a slash or backslash is taken as a path and returned unchecked, even if nothing is
  // there; a plain name is searched for.
  EXPECT_EQ(resolveHrirSet("/no/such/set", &msg), "/no/such/set");
  EXPECT_EQ(resolveHrirSet("C:\\sets\\my", &msg), "C:\\sets\\my");
  EXPECT_EQ(resolveHrirSet("rel/set", &msg), "rel/set");
  EXPECT_EQ(msg, "");
  EXPECT_EQ(resolveHrirSet("no-such-set-here", &msg), "");
  EXPECT_EQ(msg, "HRIR set 'no-such-set-here' not found next to the exe; using the synthetic head");
}

TEST(HrirSet, FindsSetsBesideTheExecutableAndUpToFiveFoldersAbove) {
  TempDir t;
  const fs::path exe = t.path() / "a" / "b" / "c" / "d" / "e" / "f" / "bin";
  fs::create_directories(exe);
  // The file holds no valid WAV data, since the search looks only at whether FL.wav exists.
  const auto touch = [](const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "FL.wav") << "x";
  };
  touch(t.path() / "a" / "b" / "c" / "d" / "content" / "hrir" / "three");  // bin, f, e, d
  touch(t.path() / "a" / "content" / "hrir" / "six");                      // six above bin
  touch(exe / "hrir" / "both");
  touch(exe / "content" / "hrir" / "both");
  fs::create_directories(exe / "hrir" / "nofl");  // only FL.wav decides

  EXPECT_EQ(findHrirFolderFrom(exe.string(), "three"),
            (t.path() / "a" / "b" / "c" / "d" / "content" / "hrir" / "three").string());
  EXPECT_EQ(findHrirFolderFrom(exe.string(), "six"), "");
  // With both layouts present, hrir beside the program wins over content/hrir.
  EXPECT_EQ(findHrirFolderFrom(exe.string(), "both"), (exe / "hrir" / "both").string());
  EXPECT_EQ(findHrirFolderFrom(exe.string(), "nofl"), "");
  // The same set is found when the search starts at a, so the empty result above came from the
  // distance.
  EXPECT_EQ(findHrirFolderFrom((t.path() / "a").string(), "six"),
            (t.path() / "a" / "content" / "hrir" / "six").string());
  // The installed layout: PREFIX/lib/korvane beside PREFIX/share/korvane/hrir.
  touch(t.path() / "prefix" / "share" / "korvane" / "hrir" / "installed");
  const fs::path installed = t.path() / "prefix" / "lib" / "korvane";
  fs::create_directories(installed);
  EXPECT_EQ(findHrirFolderFrom(installed.string(), "installed"),
            (t.path() / "prefix" / "share" / "korvane" / "hrir" / "installed").string());
  // The share folder is looked up from lib/korvane; starting in bin doesn't reach it.
  EXPECT_EQ(findHrirFolderFrom((t.path() / "prefix" / "bin").string(), "installed"), "");
}

TEST(HrirSet, LoadsAFolderAndCopiesFcIntoAMissingLfe) {
  TempDir t;
  const auto pairs = impulseSet(40);
  writeHrirFolder(t.path() / "set", pairs, 48000, /*withLfe=*/false);
  HrirSet set;
  std::string err, note;
  ASSERT_TRUE(loadHrirFolder((t.path() / "set").string(), 48000, set, err, &note)) << err;
  EXPECT_EQ(note, "");
  EXPECT_EQ(set.name, "HRIR directory " + (t.path() / "set").string());
  for (int s = 0; s < 8; ++s) {
    const int from = s == speaker::LFE ? speaker::FC : s;
    EXPECT_EQ(set.left[s], pairs[from].left) << s;
    EXPECT_EQ(set.right[s], pairs[from].right) << s;
  }
}

TEST(HrirSet, FolderErrorsGiveTheReadersMessages) {
  TempDir t;
  HrirSet set;
  std::string err;
  EXPECT_FALSE(loadHrirFolder((t.path() / "missing").string(), 48000, set, err, nullptr));
  EXPECT_EQ(err, "cannot open " + (t.path() / "missing" / "FL.wav").string());

  auto pairs = impulseSet(8);
  writeHrirFolder(t.path() / "mono", pairs);
  WavData mono{48000, 1, std::vector<float>(8, 0.1f)};
  // The set is complete until BL.wav is overwritten with one channel, so the error can only come
  // from that file.
  ASSERT_TRUE(writeWav((t.path() / "mono" / "BL.wav").string(), mono));
  EXPECT_FALSE(loadHrirFolder((t.path() / "mono").string(), 48000, set, err, nullptr));
  EXPECT_EQ(err, (t.path() / "mono" / "BL.wav").string() +
                     ": expected 2 channels (left ear, right ear), got 1");

  std::string renderErr;
  std::vector<std::string> log;
  EXPECT_EQ(loadBinauralRenderer((t.path() / "mono").string(), 48000, 32, renderErr, &log),
            nullptr);
  EXPECT_EQ(renderErr, err);
}

// An HRIR file is bounded before its samples are read: its response at the stream rate may be at
// most 65536 taps long (a low rate counts at its resampled length), and a FIFO (which would block
// the loader for good) is refused at once.
TEST(HrirSet, FilesAreBoundedBeforeTheyAreRead) {
  TempDir t;
  // The limit applies to the length after resampling: 2000 frames at 1000 Hz become 2000 * 48 =
  // 96000 taps and are refused, although the file is short. A FIFO in place of LFE.wav is an error
  // too; only a missing LFE is filled in.
  const struct {
    const char* what;
    const char* file;
    int rate;
    std::size_t frames;  // 0: a FIFO
    std::string error;   // after the file's path; empty: loads
  } cases[] = {
      {"longest", "FL.wav", 48000, 65536, ""},
      {"one tap too long", "FR.wav", 48000, 65537,
       ": response too long for an HRIR (65537 taps at 48000 Hz, at most 65536)"},
      {"low rate resampled", "SL.wav", 1000, 2000,
       ": response too long for an HRIR (96000 taps at 48000 Hz, at most 65536)"},
      {"FIFO", "BR.wav", 48000, 0, ""},
      {"FIFO as the optional LFE", "LFE.wav", 48000, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = t.path() / ("set" + std::to_string(n++));
    writeHrirFolder(folder, impulseSet(8));
    const fs::path file = folder / c.file;
    fs::remove(file);
    std::string want;
    if (c.frames == 0) {
      ASSERT_TRUE(makeFifo(file));
      want = "not a regular file: " + file.string();
    } else {
      ASSERT_TRUE(writeWav(file.string(), WavData{c.rate, 2, std::vector<float>(2 * c.frames)}));
      if (!c.error.empty()) want = file.string() + c.error;
    }
    HrirSet set;
    std::string err;
    bool ok = false;
    // Opening a FIFO to read waits for a writer, so a loader that did so would hang; the helper
    // turns that into a failed expectation.
    EXPECT_TRUE(returnsWithoutAWriter(
        file, [&] { ok = loadHrirFolder(folder.string(), 48000, set, err, nullptr); }));
    EXPECT_EQ(ok, want.empty());
    EXPECT_EQ(err, want);
    if (ok) {
      // The other files hold 8 taps, so the longest response is the one under test.
      EXPECT_EQ(longestIr(set), c.frames);
    }
  }
}

TEST(HrirSet, ResamplesOtherRatesLinearlyKeepingTheDcGain) {
  TempDir t;
  std::array<EarPair, 8> pairs;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (int s = 0; s < 8; ++s) {
    // Left: a smooth pulse (its DC gain survives interpolation); right: noise.
    pairs[s].left.resize(441);
    // The pulse falls to zero at both ends, so no part of its sum is lost at the edges.
    for (std::size_t i = 0; i < 441; ++i)
      pairs[s].left[i] =
          static_cast<float>((s + 1) * 0.1 * std::pow(std::sin(std::numbers::pi * i / 440), 2));
    pairs[s].right.resize(441);
    for (auto& v : pairs[s].right) v = u(rng);
  }
  writeHrirFolder(t.path() / "s", pairs, 44100);
  HrirSet set;
  std::string err, note;
  ASSERT_TRUE(loadHrirFolder((t.path() / "s").string(), 48000, set, err, &note)) << err;
  EXPECT_EQ(note,
            "HRIR rate 44100 Hz != stream rate 48000 Hz; resampled linearly (use a matching set "
            "for best quality)");
  const double ratio = 48000.0 / 44100;
  // 441 * 48000 / 44100 is exactly 480, but rounding in ratio can push the product just above it
  // and ceil() to 481, hence the range below.
  const auto grown = static_cast<std::size_t>(std::ceil(441 * ratio));
  EXPECT_GE(grown, 480u);
  EXPECT_LE(grown, 481u);
  for (int s = 0; s < 8; ++s) {
    ASSERT_EQ(set.left[s].size(), grown);
    ASSERT_EQ(set.right[s].size(), grown);
    double in = 0, out = 0;
    for (float v : pairs[s].left) in += v;
    for (float v : set.left[s]) out += v;
    EXPECT_NEAR(out, in, 1e-4 * in) << s;
  }
  // Linear interpolation between input samples, scaled by 44100 / 48000.
  for (std::size_t i : {std::size_t{1}, std::size_t{7}, std::size_t{333}}) {
    // Output sample i lies at input position i / ratio: for i = 7 that is 6.43125, so k = 6 and
    // the result is 43 percent of the way from sample 6 to sample 7. Dividing by ratio makes up
    // for the larger number of samples, which would otherwise raise the DC gain.
    const double ti = i / ratio;
    const auto k = static_cast<std::size_t>(ti);
    const auto& r = pairs[2].right;
    const double expect = (r[k] + (ti - k) * (r[k + 1] - r[k])) / ratio;
    EXPECT_NEAR(set.right[2][i], expect, 1e-6) << i;
  }
  EXPECT_EQ(resampleLinear({}, 2.0), std::vector<float>{});
  EXPECT_EQ(resampleLinear({1, 2, 3}, 1.0), (std::vector<float>{1, 2, 3}));
}

TEST(HrirSet, NormalisesToTheLargestNonLfeSpectralMagnitude) {
  HrirSet set;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int s = 0; s < 8; ++s) {
    set.left[s].resize(50 + 10 * s);
    set.right[s].resize(20);
    for (auto& v : set.left[s]) v = u(rng);
    for (auto& v : set.right[s]) v = u(rng);
  }
  for (auto& v : set.left[speaker::LFE]) v *= 100;  // LFE never decides the scale
  const HrirSet before = set;
  normalizeHrirSet(set);
  double peak = 0;
  for (int s = 0; s < 8; ++s) {
    if (s == speaker::LFE) continue;
    peak = std::max({peak, maxDftMagnitude(set.left[s], 256), maxDftMagnitude(set.right[s], 256)});
  }
  EXPECT_NEAR(peak, 1.0, 1e-5);
  // One factor for both ears and every speaker keeps their level differences, which carry
  // direction. The LFE is left out of the peak but is scaled along with the rest.
  const float factor = set.left[0][0] / before.left[0][0];
  for (int s = 0; s < 8; ++s)
    for (std::size_t i = 0; i < set.left[s].size(); ++i)
      ASSERT_FLOAT_EQ(set.left[s][i], before.left[s][i] * factor);

  // The responses that decide the scale are all silent, so there is no peak to divide by and the
  // set must stay as it was.
  HrirSet silent;
  silent.left[speaker::FL] = std::vector<float>(16, 0.0f);
  silent.left[speaker::LFE] = std::vector<float>(16, 0.5f);
  normalizeHrirSet(silent);
  EXPECT_EQ(silent.left[speaker::LFE], std::vector<float>(16, 0.5f));
}

// Returns the first of equal peaks, and 0 for an empty response.
std::size_t argmaxAbs(const std::vector<float>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (std::abs(v[i]) > std::abs(v[best])) best = i;
  return best;
}

double energy(const std::vector<float>& v) {
  double e = 0;
  for (float x : v) e += static_cast<double>(x) * x;
  return e;
}

TEST(SyntheticHead, ArrivalTimesLevelsAndOneSharedScale) {
  const HrirSet set = makeSyntheticHead(48000, 256);
  EXPECT_EQ(set.name, "synthetic spherical head (placeholder)");
  EXPECT_EQ(longestIr(set), 256u);
  // FL reaches the left ear earlier and brighter than the right ear; mirrored for FR.
  EXPECT_EQ(argmaxAbs(set.left[speaker::FL]), 22u);
  EXPECT_EQ(argmaxAbs(set.right[speaker::FL]), 35u);
  EXPECT_GT(energy(set.left[speaker::FL]), 10 * energy(set.right[speaker::FL]));
  EXPECT_EQ(set.left[speaker::FL], set.right[speaker::FR]);
  EXPECT_EQ(argmaxAbs(set.left[speaker::SL]), 16u);
  EXPECT_NEAR(set.left[speaker::SL][16], 0.9622, 1e-4);
  // Every response has a DC gain of 1 before normalisation and all share the factor 0.5.
  for (int s = 0; s < 8; ++s) {
    // The sum of a response is its gain at 0 Hz, so 1 times the shared factor gives 0.5.
    double l = 0, r = 0;
    for (float v : set.left[s]) l += v;
    for (float v : set.right[s]) r += v;
    EXPECT_NEAR(l, 0.5, 1e-3) << s;
    EXPECT_NEAR(r, 0.5, 1e-3) << s;
  }
}

TEST(LoadBinauralRenderer, LogsTheSetAndRecordsRateBlockAndTaps) {
  std::string err;
  std::vector<std::string> log;
  auto r = loadBinauralRenderer("synthetic", 44100, 64, err, &log);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(log,
            std::vector<std::string>{"HRIR: synthetic spherical head (placeholder), 256 taps"});
  EXPECT_EQ(r->rate, 44100);
  EXPECT_EQ(r->taps, 256u);
  EXPECT_EQ(r->block(), 64u);
  // 256 taps in blocks of 64 make 4 partitions.
  EXPECT_EQ(r->convolver.partitions(), 4u);

  log.clear();
  r = loadBinauralRenderer("no-such-set-here", 48000, 32, err, &log);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            "HRIR set 'no-such-set-here' not found next to the exe; using the synthetic head");

  TempDir t;
  writeHrirFolder(t.path() / "s", impulseSet(100), 44100);
  log.clear();
  r = loadBinauralRenderer((t.path() / "s").string(), 48000, 32, err, &log);
  ASSERT_NE(r, nullptr) << err;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("HRIR rate 44100 Hz != stream rate 48000 Hz", 0), 0u);
  // 100 taps at 44100 Hz become 108.8 at 48000 Hz, rounded up to 109.
  EXPECT_EQ(log[1], "HRIR: HRIR directory " + (t.path() / "s").string() + ", 109 taps");

  // 31 is refused because it is odd; the null log shows that logging is optional.
  EXPECT_EQ(loadBinauralRenderer("synthetic", 48000, 31, err, nullptr), nullptr);
  EXPECT_EQ(err, "blockSize must be even and > 0");
}

}  // namespace

}  // namespace korvane::relay
