// The sadie-d2-kemar set that scripts/setup converts from the measured KEMAR data of Debian's
// libopenal-data package, checked against that data read independently here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "relay/hrir_set.h"
#include "relay/wav_file.h"

namespace korvane::relay {

namespace fs = std::filesystem;

namespace {

const char* const kData = "/usr/share/openal/hrtf/default-48000.mhr";

// A response without its leading silence: delay is the number of samples that belong in front of
// coeffs.
struct Response {
  std::vector<float> coeffs;
  int delay = 0;
};

// The horizontal plane of the data set: 72 mono responses, 5 degrees apart, clockwise from front.
std::vector<Response> horizontalPlane() {
  std::ifstream f(kData, std::ios::binary);
  std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
  // An empty result stands for an unreadable file or another format; SetUp() then fails on its
  // size check.
  if (d.size() < 20 || std::string(d.begin(), d.begin() + 8) != "MinPHR02") return {};
  const int sampleType = d[12], length = d[14];
  const int elevations = d[18];
  const int size = sampleType == 1 ? 3 : 2;
  std::size_t pos = 19;
  std::vector<int> counts(d.begin() + pos, d.begin() + pos + elevations);
  pos += elevations;
  int total = 0, first = 0;
  // first ends up as the number of responses stored before the middle elevation: with counts 1, 4,
  // 1 the middle is index 1, so first = 1 and total = 6.
  for (int e = 0; e < elevations; ++e) {
    if (e == elevations / 2) first = total;
    total += counts[e];
  }
  // The delays follow the coefficients of all elevations, one byte for each response, so total is
  // needed to find them even though one plane is read.
  const std::size_t delays = pos + static_cast<std::size_t>(total) * length * size;
  std::vector<Response> plane(counts[elevations / 2]);
  for (std::size_t a = 0; a < plane.size(); ++a) {
    const std::size_t h = first + a;
    for (int j = 0; j < length; ++j) {
      const unsigned char* b = &d[pos + (h * length + j) * size];
      std::int32_t v = size == 3 ? (b[0] | b[1] << 8 | b[2] << 16) : (b[0] | b[1] << 8);
      // Sign-extends the value: 24-bit 0xFFFFFF is 16777215, and less 16777216 that gives -1. The
      // division then maps the range to -1 up to just below 1.
      if (v & (1 << (8 * size - 1))) v -= 1 << (8 * size);
      plane[a].coeffs.push_back(static_cast<float>(v) / static_cast<float>(1 << (8 * size - 1)));
    }
    plane[a].delay = d[delays + h];
  }
  return plane;
}

std::vector<float> withDelay(const Response& r) {
  std::vector<float> v(r.delay, 0.0f);
  v.insert(v.end(), r.coeffs.begin(), r.coeffs.end());
  return v;
}

// Index of the first sample above a tenth of the peak, which skips weak ripple before the arrival.
// Silence has no such sample and gives the length.
std::size_t onset(const std::vector<float>& v) {
  float peak = 0;
  for (float x : v) peak = std::max(peak, std::abs(x));
  for (std::size_t i = 0; i < v.size(); ++i)
    if (std::abs(v[i]) > 0.1f * peak) return i;
  return v.size();
}

struct KemarSet : ::testing::Test {
  fs::path folder = fs::path(KORVANE_SOURCE_DIR) / "content" / "hrir" / "sadie-d2-kemar";
  std::vector<Response> plane;
  // A fatal failure in SetUp() keeps the test body from running, so pairFor() can rely on 72
  // entries.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kData)) << kData << " is missing: install libopenal-data";
    ASSERT_TRUE(fs::exists(folder / "FL.wav")) << folder << " is missing: run scripts/setup";
    plane = horizontalPlane();
    ASSERT_EQ(plane.size(), 72u);
  }
  // Left ear at azimuth a uses the response stored for a, the right ear the one for 360 - a.
  std::pair<const Response&, const Response&> pairFor(int degrees) const {
    // Wraps negative angles: -30 becomes 330, so the left ear takes plane[66] and the right ear
    // plane[6]. Angles have to be multiples of 5 to name a stored response exactly.
    const int a = (degrees % 360 + 360) % 360;
    return {plane[a / 5], plane[((360 - a) % 360) / 5]};
  }
};

TEST_F(KemarSet, InterauralDelayOfEverySpeakerMatchesTheData) {
  const int azimuth[8] = {-30, 30, 0, 0, -135, 135, -90, 90};
  for (int s = 0; s < speaker::kCount; ++s) {
    SCOPED_TRACE(speaker::kNames[s]);
    WavData w;
    std::string err;
    ASSERT_TRUE(readWav((folder / (std::string(speaker::kNames[s]) + ".wav")).string(), w, &err))
        << err;
    ASSERT_EQ(w.channels, 2);
    EXPECT_EQ(w.sampleRate, 48000);
    std::vector<float> l, r;
    for (std::size_t i = 0; i < w.frames(); ++i) {
      l.push_back(w.samples[2 * i]);
      r.push_back(w.samples[2 * i + 1]);
    }
    const auto [left, right] = pairFor(azimuth[s]);
    // Positive when the sound reaches the left ear first. A delay common to both ears cancels out;
    // one sample of tolerance remains because the onset is found by a threshold.
    const long measured = static_cast<long>(onset(r)) - static_cast<long>(onset(l));
    EXPECT_LE(std::abs(measured - (right.delay - left.delay)), 1)
        << "onsets " << onset(l) << " / " << onset(r) << ", data delays " << left.delay << " / "
        << right.delay;
  }
}

TEST_F(KemarSet, UnitImpulseOnFrontLeftReproducesTheDataPair) {
  std::string err;
  std::vector<std::string> log;
  auto renderer = loadBinauralRenderer(folder.string(), 48000, 32, err, &log);
  ASSERT_NE(renderer, nullptr) << err;
  EXPECT_EQ(log, std::vector<std::string>{"HRIR: HRIR directory " + folder.string() + ", 65 taps"});

  // 128 samples are enough for the 65 taps to come out completely.
  const std::size_t blocks = 4, n = 32 * blocks;
  std::vector<std::vector<float>> in(8, std::vector<float>(n, 0.0f));
  in[speaker::FL][0] = 1.0f;
  std::vector<float> l(n), r(n);
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* ins[8];
    for (int s = 0; s < 8; ++s) ins[s] = in[s].data() + 32 * b;
    renderer->render(ins, l.data() + 32 * b, r.data() + 32 * b);
  }
  const auto [left, right] = pairFor(-30);
  std::vector<float> refL = withDelay(left), refR = withDelay(right);
  refL.resize(n, 0.0f);
  refR.resize(n, 0.0f);
  // One common gain (the set's normalisation), found by least squares over both ears.
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    num += static_cast<double>(l[i]) * refL[i] + static_cast<double>(r[i]) * refR[i];
    den += static_cast<double>(refL[i]) * refL[i] + static_cast<double>(refR[i]) * refR[i];
  }
  // One gain for both ears: a wrong level in one ear alone can't be absorbed and stays in the
  // residual.
  const double g = num / den;
  EXPECT_GT(g, 0);
  double residual = 0, signal = 0;
  for (std::size_t i = 0; i < n; ++i) {
    residual += std::pow(l[i] - g * refL[i], 2) + std::pow(r[i] - g * refR[i], 2);
    signal += std::pow(g * refL[i], 2) + std::pow(g * refR[i], 2);
  }
  // -100 dB means a residual with less than 1e-10 of the signal's power.
  EXPECT_LT(10 * std::log10(residual / signal), -100.0);
}

}  // namespace

}  // namespace korvane::relay
