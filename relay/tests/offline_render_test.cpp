// ovx_relay --offline IN OUT, run as a program on generated files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/tests/support/file_text.h"
#include "relay/speaker_slots.h"
#include "relay/tests/support/hrir_fixture.h"
#include "relay/wav_file.h"

namespace korvane::relay {

namespace fs = std::filesystem;

namespace {

struct Result {
  int code = -1;
  std::string out, err;
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

// Runs the relay with args through the shell; shellPrefix comes before it (shell commands, or
// "exec" words).
Result relay(const std::string& args, const fs::path& dir, const std::string& shellPrefix = "") {
  const std::string errFile = (dir / "stderr.txt").string();
  const std::string command = shellPrefix +
                              quote(std::string(KORVANE_BUILD_DIR) + "/relay/ovx_relay") + " " +
                              args + " 2>" + quote(errFile);
  Result r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream e(errFile);
  std::stringstream ss;
  ss << e.rdbuf();
  r.err = ss.str();
  return r;
}

// Every speaker straight to both ears (unit impulses): each ear hears the sum of the speakers the
// source channels map to, the LFE at half level.
fs::path unitSet(const TempDir& t) {
  std::array<EarPair, 8> pairs;
  for (auto& p : pairs) p = {impulse(32), impulse(32)};
  writeHrirFolder(t.path() / "unit", pairs);
  return t.path() / "unit";
}

WavData noiseWav(int channels, std::size_t frames, unsigned seed, float sigma = 0.05f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, sigma);
  WavData w;
  w.sampleRate = 48000;
  w.channels = channels;
  w.samples.resize(frames * static_cast<std::size_t>(channels));
  for (auto& v : w.samples) v = g(rng);
  return w;
}

TEST(OfflineRender, RendersEveryChannelLayoutToStereoOfTheSameLength) {
  TempDir t;
  const fs::path set = unitSet(t);
  // Slot of each source channel, by channel count.
  const std::vector<std::pair<int, std::vector<int>>> layouts = {
      {1, {speaker::FC}},
      {2, {speaker::FL, speaker::FR}},
      {4, {speaker::FL, speaker::FR, speaker::FC, speaker::LFE}},
      {6, {speaker::FL, speaker::FR, speaker::FC, speaker::LFE, speaker::BL, speaker::BR}},
      {8, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  const std::size_t frames = 48000 + 13;  // not a whole number of blocks
  for (const auto& [channels, slots] : layouts) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const WavData in = noiseWav(channels, frames, static_cast<unsigned>(channels));
    const fs::path inPath = t.path() / ("in" + std::to_string(channels) + ".wav");
    const fs::path outPath = t.path() / ("out" + std::to_string(channels) + ".wav");
    ASSERT_TRUE(writeWav(inPath.string(), in));
    const Result r = relay("--offline " + quote(inPath.string()) + " " + quote(outPath.string()) +
                               " --hrir " + quote(set.string()),
                           t.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head = "HRIR: HRIR directory " + set.string() +
                             ", 32 taps\nEQ: none\nrendered 1.00 s of " + std::to_string(channels) +
                             "-ch audio in ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("x real time), 0 clipped blocks -> " + outPath.string() + "\n"),
              std::string::npos)
        << r.out;

    WavData out;
    std::string err;
    ASSERT_TRUE(readWav(outPath.string(), out, &err)) << err;
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.sampleRate, 48000);
    ASSERT_EQ(out.frames(), frames);
    EXPECT_EQ(fs::file_size(outPath), 44 + frames * 2 * 4);
    // Every frame, the first block and the tail included, is the input's own frame.
    for (std::size_t i = 0; i < frames; ++i) {
      float expect = 0;
      for (int c = 0; c < channels; ++c)
        expect += in.samples[i * channels + c] * (slots[c] == speaker::LFE ? 0.5f : 1.0f);
      ASSERT_NEAR(out.samples[2 * i], expect, 1e-5) << i;
      ASSERT_NEAR(out.samples[2 * i + 1], expect, 1e-5) << i;
    }
  }
}

TEST(OfflineRender, InputShorterThanABlockKeepsItsAudio) {
  TempDir t;
  const fs::path set = unitSet(t);
  const WavData in = noiseWav(2, 10, 1);
  ASSERT_TRUE(writeWav((t.path() / "short.wav").string(), in));
  const Result r =
      relay("--offline " + quote((t.path() / "short.wav").string()) + " " +
                quote((t.path() / "o.wav").string()) + " --block 64 --hrir " + quote(set.string()),
            t.path());
  ASSERT_EQ(r.code, 0) << r.err;
  WavData out;
  ASSERT_TRUE(readWav((t.path() / "o.wav").string(), out));
  ASSERT_EQ(out.frames(), 10u);
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_NEAR(out.samples[2 * i], in.samples[2 * i] + in.samples[2 * i + 1], 1e-6);
}

TEST(OfflineRender, LiveSettingsShapeTheOutput) {
  TempDir t;
  const fs::path set = unitSet(t);
  const WavData in = noiseWav(2, 4800, 2, 0.02f);
  const fs::path inPath = t.path() / "in.wav", outPath = t.path() / "out.wav";
  ASSERT_TRUE(writeWav(inPath.string(), in));
  const std::string base = "--offline " + quote(inPath.string()) + " " + quote(outPath.string());

  // Bypass: the plain fold-down, FL to the left ear and FR to the right.
  Result r = relay(base + " --bypass --gain -6 --balance 6", t.path());
  ASSERT_EQ(r.code, 0) << r.err;
  WavData out;
  ASSERT_TRUE(readWav(outPath.string(), out));
  const float g6 = static_cast<float>(std::pow(10.0, -6.0 / 20)),
              g12 = static_cast<float>(std::pow(10.0, -12.0 / 20));
  for (std::size_t i = 0; i < 4800; ++i) {
    ASSERT_FLOAT_EQ(out.samples[2 * i], in.samples[2 * i] * g12);
    ASSERT_FLOAT_EQ(out.samples[2 * i + 1], in.samples[2 * i + 1] * g6);
  }

  // An EQ file: its line comes after the HRIR line, and its preamp scales the output.
  std::ofstream(t.path() / "eq.txt") << "Preamp: -6 dB\n";
  r = relay(
      base + " --hrir " + quote(set.string()) + " --eq " + quote((t.path() / "eq.txt").string()),
      t.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nEQ: " + (t.path() / "eq.txt").string() +
                       " (0 bands, preamp -6.000000 dB)\nrendered "),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(readWav(outPath.string(), out));
  for (std::size_t i = 0; i < 4800; ++i)
    ASSERT_NEAR(out.samples[2 * i], (in.samples[2 * i] + in.samples[2 * i + 1]) * 0.5011872f, 1e-6);

  // Boost drives the limiter: nothing above -1 dBFS, and the blocks it limited are reported.
  WavData loud = noiseWav(2, 4800, 3, 0.3f);
  ASSERT_TRUE(writeWav(inPath.string(), loud));
  r = relay(base + " --bypass --boost hi", t.path());
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(readWav(outPath.string(), out));
  for (float v : out.samples) ASSERT_LE(std::abs(v), 0.8912510f);
  EXPECT_EQ(r.out.find(" 0 clipped blocks"), std::string::npos) << r.out;
}

TEST(OfflineRender, BadInputsGiveAnErrorLineAndExitCode1) {
  TempDir t;
  const fs::path good = t.path() / "good.wav";
  ASSERT_TRUE(writeWav(good.string(), noiseWav(2, 100, 4)));
  std::ofstream(t.path() / "text.wav") << "this is not a wave file";
  std::ofstream(t.path() / "bad_eq.txt") << "Filter 1: ON PK Fc abc Gain 1\n";
  const fs::path out = t.path() / "out.wav";
  const struct {
    std::string args;
    std::string err;
  } cases[] = {
      {quote((t.path() / "missing.wav").string()) + " " + quote(out.string()),
       "error: cannot open " + (t.path() / "missing.wav").string() + "\n"},
      {quote((t.path() / "text.wav").string()) + " " + quote(out.string()),
       "error: not a RIFF/WAVE file: " + (t.path() / "text.wav").string() + "\n"},
      {quote(good.string()) + " " + quote(out.string()) + " --hrir " +
           quote((t.path() / "noset").string()),
       "error: cannot open " + (t.path() / "noset" / "FL.wav").string() + "\n"},
      {quote(good.string()) + " " + quote(out.string()) + " --hrir synthetic --eq " +
           quote((t.path() / "bad_eq.txt").string()),
       "error: bad number on line 1\n"},
      {quote(good.string()) + " " + quote(out.string()) + " --eq " +
           quote((t.path() / "no_eq.txt").string()),
       "error: cannot open " + (t.path() / "no_eq.txt").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = relay("--offline " + c.args, t.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(out));  // nothing is written when the input or set-up fails
    EXPECT_EQ(r.out.find("rendered"), std::string::npos);
  }
  // A block whose buffers the machine cannot hold is refused, not left to the out-of-memory killer.
  const Result huge = relay("--offline " + quote(good.string()) + " " + quote(out.string()) +
                                " --hrir synthetic --block 2000000000",
                            t.path());
  EXPECT_EQ(huge.code, 1);
  EXPECT_EQ(
      huge.err,
      "error: cannot allocate the signal chain for block 2000000000 (at most 1048576 frames)\n");
  EXPECT_FALSE(fs::exists(out));

  const fs::path nowhere = t.path() / "no" / "such" / "dir" / "out.wav";
  const Result r = relay(
      "--offline " + quote(good.string()) + " " + quote(nowhere.string()) + " --hrir synthetic",
      t.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: cannot create " + nowhere.string() + "\n");
  EXPECT_EQ(r.out.find("rendered"), std::string::npos);
}

// The input is read a piece at a time while the output is written: naming the input as the output
// must still render all of it, not a file truncated under the reader.
TEST(OfflineRender, OutputOverItsOwnInputRendersTheWholeInput) {
  TempDir t;
  const fs::path set = unitSet(t);
  const WavData in = noiseWav(6, 30000, 7);
  const fs::path apart = t.path() / "apart.wav";
  const fs::path inPlace = t.path() / "in_place.wav";
  ASSERT_TRUE(writeWav(inPlace.string(), in));
  const std::string tail = " --hrir " + quote(set.string());
  const Result a =
      relay("--offline " + quote(inPlace.string()) + " " + quote(apart.string()) + tail, t.path());
  ASSERT_EQ(a.code, 0) << a.err;
  const Result b = relay(
      "--offline " + quote(inPlace.string()) + " " + quote(inPlace.string()) + tail, t.path());
  ASSERT_EQ(b.code, 0) << b.err;
  WavData x, y;
  ASSERT_TRUE(readWav(apart.string(), x));
  ASSERT_TRUE(readWav(inPlace.string(), y));
  EXPECT_EQ(y.channels, 2);
  ASSERT_EQ(y.frames(), in.frames());
  EXPECT_EQ(x.samples, y.samples);
}

// A write that fails leaves what was at the output path as it was: nothing, an earlier file (also
// the input itself, or one behind a link), a link to a device, a device, a FIFO; and no
// temporary file beside it. Writes fail past a file size limit (whose signal is ignored, so that
// the write reports the error), on a link to /dev/full, on a device node like it, and on a FIFO
// whose reader goes away.
TEST(OfflineRender, FailedWriteLeavesWhatWasThere) {
  TempDir t;
  const fs::path in = t.path() / "in.wav";
  ASSERT_TRUE(writeWav(in.string(), noiseWav(2, 48000, 9)));
  const std::string sizeLimit = "trap '' XFSZ; ulimit -f 16; exec ";  // 8 KiB
  const struct {
    const char* what;
    const char* out;   // in the folder
    const char* make;  // "" nothing, "file", "input", "file-link", "link", "device", "fifo"
  } cases[] = {
      {"nothing", "new.wav", ""},
      {"an earlier file", "old.wav", "file"},
      {"the input itself", "in-place.wav", "input"},
      {"a link to an earlier file", "file-link.wav", "file-link"},
      {"a link to a full device", "full-link.wav", "link"},
      {"a device node", "full-node", "device"},
      {"a FIFO whose reader goes away", "out.fifo", "fifo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = t.path() / c.out;
    const fs::path older = t.path() / "older" / c.out;
    const std::string make = c.make;
    std::string prefix = sizeLimit;
    if (make == "file") std::ofstream(out) << "an older file";
    if (make == "input") fs::copy_file(in, out);
    if (make == "file-link") {
      fs::create_directories(older.parent_path());
      std::ofstream(older) << "an older file";
      fs::create_symlink(older, out);
    }
    if (make == "link") fs::create_symlink("/dev/full", out);
    if (make == "device" && mknod(out.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
      std::printf("no device node here (%s): row skipped\n", std::strerror(errno));
      continue;
    }
    if (make == "fifo") {
      ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
      prefix = "head -c 100 " + quote(out.string()) + " >/dev/null & exec ";
    }
    const std::string before = make == "input" ? fileText(in) : "an older file";
    const auto entries = [&] {
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(t.path()))
        names.insert(e.path().filename().string());
      if (fs::exists(older.parent_path()))
        for (const auto& e : fs::directory_iterator(older.parent_path()))
          names.insert(e.path().string());
      names.erase("stderr.txt");
      return names;
    };
    const std::set<std::string> there = entries();
    const fs::path source = make == "input" ? out : in;
    const Result r = relay(
        "--offline " + quote(source.string()) + " " + quote(out.string()) + " --hrir synthetic",
        t.path(), prefix);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, "error: cannot write " + out.string() + "\n");
    EXPECT_EQ(entries(), there);
    std::error_code ec;
    const fs::file_type kind = fs::symlink_status(out, ec).type();
    const fs::file_type stays = make == ""                              ? fs::file_type::not_found
                                : make == "link" || make == "file-link" ? fs::file_type::symlink
                                : make == "device"                      ? fs::file_type::character
                                : make == "fifo"                        ? fs::file_type::fifo
                                                                        : fs::file_type::regular;
    EXPECT_EQ(kind, stays);
    if (make == "file" || make == "input" || make == "file-link") {
      EXPECT_EQ(fileText(out), before);
    }
  }
}

// A render onto a link replaces the file the link names and keeps the link; an earlier file keeps
// its permissions.
TEST(OfflineRender, OutputThroughALinkReplacesTheLinkedFile) {
  TempDir t;
  const fs::path in = t.path() / "in.wav", real = t.path() / "real.wav";
  const fs::path link = t.path() / "link.wav";
  const WavData source = noiseWav(2, 4800, 3);
  ASSERT_TRUE(writeWav(in.string(), source));
  std::ofstream(real) << "an older file";
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  fs::create_symlink("real.wav", link);
  const Result r =
      relay("--offline " + quote(in.string()) + " " + quote(link.string()) + " --hrir synthetic",
            t.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  WavData out;
  ASSERT_TRUE(readWav(real.string(), out));
  EXPECT_EQ(out.frames(), source.frames());
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A disk that fills up during the render (a small private tmpfs: needs the right to mount one)
// keeps the earlier file.
TEST(OfflineRender, FullDiskKeepsTheEarlierFile) {
  TempDir t;
  const fs::path in = t.path() / "in.wav", disk = t.path() / "disk";
  ASSERT_TRUE(writeWav(in.string(), noiseWav(2, 48000, 5)));
  fs::create_directory(disk);
  const std::string out = (disk / "existing.wav").string();
  const std::string relayPath = std::string(KORVANE_BUILD_DIR) + "/relay/ovx_relay";
  // Everything that looks at the tmpfs runs inside the namespace that mounted it.
  const fs::path script = t.path() / "full-disk.sh";
  std::ofstream(script) << "mount -t tmpfs -o size=64k none " << quote(disk.string())
                        << " 2>/dev/null || exit 77\n"
                        << "printf 'an earlier render' > " << quote(out) << "\n"
                        << quote(relayPath) << " --offline " << quote(in.string()) << " "
                        << quote(out) << " --hrir synthetic >/dev/null 2>"
                        << quote((t.path() / "err.txt").string()) << "\n"
                        << "echo $?; cat " << quote(out) << "; echo; ls -a " << quote(disk.string())
                        << "\n";
  Result r;
  FILE* p = popen(("unshare -m sh " + quote(script.string()) + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || r.out.empty()) {
    std::printf("cannot mount a private tmpfs here: test skipped\n");
    return;
  }
  EXPECT_EQ(r.out, "1\nan earlier render\n.\n..\nexisting.wav\n");
  EXPECT_EQ(fileText(t.path() / "err.txt"), "error: cannot write " + out + "\n");
}

// A NaN or infinite sample of a float file is silence: with the up-mix and an EQ on (whose filter
// states would keep a NaN for good) the result is the same as with 0 in its place.
TEST(OfflineRender, NonFiniteInputSamplesRenderAsSilence) {
  TempDir t;
  std::ofstream(t.path() / "eq.txt") << "Filter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1\n";
  WavData clean = noiseWav(2, 9600, 11, 0.1f);
  clean.samples[200] = clean.samples[2001] = clean.samples[5000] = 0.0f;
  WavData poisoned = clean;
  poisoned.samples[200] = NAN;
  poisoned.samples[2001] = INFINITY;
  poisoned.samples[5000] = -INFINITY;
  const fs::path a = t.path() / "a.wav", b = t.path() / "b.wav";
  ASSERT_TRUE(writeWav(a.string(), clean));
  ASSERT_TRUE(writeWav(b.string(), poisoned));
  const std::string tail =
      " --hrir synthetic --upmix wide --eq " + quote((t.path() / "eq.txt").string());
  const Result ra =
      relay("--offline " + quote(a.string()) + " " + quote((t.path() / "ao.wav").string()) + tail,
            t.path());
  const Result rb =
      relay("--offline " + quote(b.string()) + " " + quote((t.path() / "bo.wav").string()) + tail,
            t.path());
  ASSERT_EQ(ra.code, 0) << ra.err;
  ASSERT_EQ(rb.code, 0) << rb.err;
  WavData x, y;
  ASSERT_TRUE(readWav((t.path() / "ao.wav").string(), x));
  ASSERT_TRUE(readWav((t.path() / "bo.wav").string(), y));
  EXPECT_EQ(x.samples, y.samples);
}

// One huge but finite sample (any float a program can play, up to the largest) is limited like
// any loud one: with an EQ on, the result is finite, at most the limiter's threshold, counted as
// clipped, and the sound after it comes through as in a render without that sample.
TEST(OfflineRender, OneHugeFiniteSampleIsLimitedAndTheSoundGoesOn) {
  TempDir t;
  std::ofstream(t.path() / "eq.txt") << "Filter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1\n";
  WavData clean = noiseWav(2, 3 * 48000, 13, 0.1f);
  const fs::path cleanIn = t.path() / "clean.wav", cleanOut = t.path() / "clean-out.wav";
  ASSERT_TRUE(writeWav(cleanIn.string(), clean));
  const std::string tail =
      " --hrir synthetic --upmix off --eq " + quote((t.path() / "eq.txt").string());
  const Result base = relay(
      "--offline " + quote(cleanIn.string()) + " " + quote(cleanOut.string()) + tail, t.path());
  ASSERT_EQ(base.code, 0) << base.err;
  WavData reference;
  ASSERT_TRUE(readWav(cleanOut.string(), reference));
  for (float huge : {2e38f, 3e38f, 3.4028235e38f, -3.4028235e38f, 1e7f}) {
    SCOPED_TRACE(huge);
    WavData in = clean;
    in.samples[2 * 9600] = huge;
    const fs::path inPath = t.path() / "in.wav", outPath = t.path() / "out.wav";
    ASSERT_TRUE(writeWav(inPath.string(), in));
    const Result r = relay(
        "--offline " + quote(inPath.string()) + " " + quote(outPath.string()) + tail, t.path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find(" 0 clipped blocks"), std::string::npos) << r.out;
    WavData out;
    ASSERT_TRUE(readWav(outPath.string(), out));
    ASSERT_EQ(out.samples.size(), in.samples.size());
    float peak = 0.0f;
    for (float v : out.samples) {
      ASSERT_TRUE(std::isfinite(v));
      peak = std::max(peak, std::fabs(v));
    }
    EXPECT_LE(peak, 0.8913f);
    EXPECT_GT(peak, 0.85f);  // limited to the threshold, not silenced
    // The last second, once the limiter has recovered: the same sound as without the sample.
    double diff = 0, level = 0;
    for (std::size_t i = 2 * 2 * 48000; i < out.samples.size(); ++i) {
      diff += std::pow(out.samples[i] - reference.samples[i], 2);
      level += std::pow(reference.samples[i], 2);
    }
    EXPECT_GT(level, 0.0);
    EXPECT_LT(diff, level * 1e-6);
  }
}

// After one clipped sample the limiter's gain comes back to exactly 1: the blocks after its
// recovery are neither counted as clipped nor lowered.
TEST(OfflineRender, OneClippedSampleCountsOnlyTheBlocksOfItsRecovery) {
  TempDir t;
  WavData in = noiseWav(2, 5 * 48000, 12, 0.05f);
  in.samples[2 * 1000] = 2.0f;
  const fs::path inPath = t.path() / "in.wav", outPath = t.path() / "out.wav";
  ASSERT_TRUE(writeWav(inPath.string(), in));
  const Result r =
      relay("--offline " + quote(inPath.string()) + " " + quote(outPath.string()) + " --bypass",
            t.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // The gain recovers by e every 80 ms: from about -7 dB to float resolution within about 1.2 s,
  // that is some 1100 blocks of 32 frames, far fewer than the file's 7500.
  const std::size_t at = r.out.find(" clipped blocks");
  ASSERT_NE(at, std::string::npos) << r.out;
  const int clipped = std::stoi(r.out.substr(r.out.rfind(' ', at - 1) + 1));
  EXPECT_GT(clipped, 500);
  EXPECT_LT(clipped, 1500);
  WavData out;
  ASSERT_TRUE(readWav(outPath.string(), out));
  ASSERT_EQ(out.samples.size(), in.samples.size());
  for (std::size_t i = 2 * 2 * 48000; i < in.samples.size(); ++i)
    ASSERT_EQ(out.samples[i], in.samples[i]) << i;
}

// A header's channel count is checked before any buffer is sized from it.
TEST(OfflineRender, AbsurdChannelCountIsRefusedBeforeAnyBuffer) {
  TempDir t;
  // 44 bytes: float, 65535 channels, 48 kHz, no data.
  std::string header = std::string("RIFF") + std::string("\x24\0\0\0", 4) + "WAVEfmt " +
                       std::string("\x10\0\0\0\x03\0\xff\xff\x80\xbb\0\0\0\0\0\0\0\0\x20\0", 20) +
                       "data" + std::string(4, '\0');
  ASSERT_EQ(header.size(), 44u);
  const fs::path in = t.path() / "wide.wav", out = t.path() / "out.wav";
  std::ofstream(in, std::ios::binary) << header;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space for itself: no such limit can hold.
  const std::string limit;
#else
  const std::string limit = "ulimit -v 1000000; exec ";  // 1 GB of address space is plenty
#endif
  const Result r =
      relay("--offline " + quote(in.string()) + " " + quote(out.string()) + " --hrir synthetic",
            t.path(), limit);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unsupported channel count 65535 (at most 64): " + in.string() + "\n");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace

}  // namespace korvane::relay
