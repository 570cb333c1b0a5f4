/*
 * Turns a set name and a stream rate into a prepared BinauralRenderer. loadBinauralRenderer leads
 * the way: resolveHrirSet answers a folder, which is loaded and then normalised here, or an empty
 * string, which selects the synthetic head, normalised by its own maker. Either way the renderer
 * receives a set at the stream rate, scaled by a single factor so that level differences between
 * ears and speakers survive. The functions share no state beyond the HrirSet handed from step to
 * step.
 */
#include "relay/hrir_set.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <kissfft/kiss_fftr.h>

namespace korvane::relay {

namespace {

constexpr const char* kDefaultSet = "sadie-d2-kemar";

}  // namespace

// An empty name means the default set. A name holding a slash, backslash or colon is taken as a
// folder and returned unchecked, so a wrong path later fails the load, while a plain name that is
// not found falls back to the synthetic head with a message.
std::string resolveHrirSet(const std::string& setName, std::string* message) {
  if (setName == "synthetic") return {};
  const std::string name = setName.empty() ? kDefaultSet : setName;
  if (name.find_first_of("/\\:") != std::string::npos) return name;
  std::string folder = findHrirFolder(name);
  if (folder.empty() && message)
    *message = "HRIR set '" + name + "' not found next to the exe; using the synthetic head";
  return folder;
}

// Output sample i is read at position i / ratio of the input, between its two neighbours; past the
// end the input counts as zero. {1, 3} at ratio 2 gives {1, 2, 3, 1.5}. The level is not corrected
// here; loadHrirFolder does that.
std::vector<float> resampleLinear(const std::vector<float>& response, double ratio) {
  if (response.empty() || ratio == 1.0) return response;
  const std::size_t n = static_cast<std::size_t>(std::ceil(response.size() * ratio));
  std::vector<float> out(n);
  const auto at = [&](std::size_t k) { return k < response.size() ? response[k] : 0.0f; };
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / ratio;
    const double kf = std::floor(t);
    const std::size_t k = static_cast<std::size_t>(kf);
    const float a = at(k);
    const float b = at(k + 1);
    const float diff = b - a;
    out[i] = static_cast<float>((t - kf) * diff + a);
  }
  return out;
}

std::size_t longestIr(const HrirSet& set) {
  std::size_t n = 0;
  for (int s = 0; s < speaker::kCount; ++s)
    n = std::max({n, set.left[s].size(), set.right[s].size()});
  return n;
}

void normalizeHrirSet(HrirSet& set) {
  const std::size_t n = longestIr(set);
  if (n == 0) return;
  // A power of two of at least twice the longest response: 256 taps give 512, 300 give 1024. The
  // zero padding narrows the bin spacing, so a peak lying between bins is missed by less.
  std::size_t m = 64;
  while (m < 2 * n) m *= 2;

  kiss_fftr_cfg plan = kiss_fftr_alloc(static_cast<int>(m), 0, nullptr, nullptr);
  if (!plan) throw std::bad_alloc();
  std::vector<float> time(m);
  std::vector<kiss_fft_cpx> freq(m / 2 + 1);
  double peak = 0;
  for (int s = 0; s < speaker::kCount; ++s) {
    // LFE does not count towards the peak but is scaled with the rest below.
    if (s == speaker::LFE) continue;
    for (const auto* ear : {&set.left[s], &set.right[s]}) {
      // The buffer is shared by all responses; without clearing, the tail of a longer one would
      // leak into the next.
      std::fill(time.begin(), time.end(), 0.0f);
      std::copy(ear->begin(), ear->end(), time.begin());
      kiss_fftr(plan, time.data(), freq.data());
      for (const auto& c : freq)
        peak = std::max(peak,
                        std::sqrt(static_cast<double>(c.r) * c.r + static_cast<double>(c.i) * c.i));
    }
  }
  kiss_fftr_free(plan);
  // A silent set stays as it is, since there is no peak to divide by.
  if (!(peak > 0)) return;
  const float scale = static_cast<float>(1.0 / peak);
  for (int s = 0; s < speaker::kCount; ++s) {
    for (auto& v : set.left[s]) v *= scale;
    for (auto& v : set.right[s]) v *= scale;
  }
}

HrirSet makeSyntheticHead(std::int32_t streamRate, std::size_t taps) {
  constexpr double pi = std::numbers::pi;
  HrirSet set;
  set.rate = streamRate;
  set.name = "synthetic spherical head (placeholder)";
  const double k = 0.0002551020408163265;  // head radius over the speed of sound, seconds
  const double fs = streamRate;
  const double c = fs * k;
  // Degrees from straight ahead, negative to the left, in the order of the speaker slots.
  const double azimuth[speaker::kCount] = {-30, 30, 0, 0, -135, 135, -90, 90};
  const double earAzimuth[2] = {-90, 90};

  for (int s = 0; s < speaker::kCount; ++s) {
    for (int ear = 0; ear < 2; ++ear) {
      double theta = std::abs(azimuth[s] - earAzimuth[ear]);
      // Folds the angle into 0 to 180: speaker -135 and ear 90 are 225 apart, which becomes 135.
      if (theta > 180) theta = 360 - theta;
      const double r = theta * pi / 180;
      // Woodworth's interaural delay.
      const double tau =
          r >= pi / 2 ? theta * 4.452370540801861e-6 - 0.00040071334867216744 : -k * std::cos(r);
      // theta is in degrees here. Alpha is 2 when the speaker faces the ear, falls to 0.1 at 150
      // degrees and rises again to about 0.28 at 180.
      const double alpha = 1.05 + 0.95 * std::cos(theta * pi / 150);
      // tau is never below -k, so the arrival is at sample 16 or later, which leaves room for the
      // 12 samples of pulse before it. At 48 kHz it runs from 16 at 0 degrees to about 47.5 at
      // 180.
      const double d = 16 + fs * (tau + k);

      // Hann-windowed sinc of half-width 12 at the fractional arrival position.
      std::vector<double> pulse(taps, 0.0);
      for (std::size_t i = 0; i < taps; ++i) {
        const double x = static_cast<double>(i) - d;
        if (std::abs(x) > 12) continue;
        const double g = x == 0 ? 0.5 : std::sin(pi * x) / (2 * pi * x);
        pulse[i] = g + g * std::cos(pi * x / 12);
      }

      // Head shadow: one pole, one zero; DC gain 1, gain alpha at high frequencies.
      const double b0 = (1 + alpha * c) / (1 + c);
      // b0 + b1 and 1 + a1 both come to 2 / (1 + c); keep them equal, or the DC gain is no longer
      // 1.
      const double b1 = (1 - alpha * c) / (1 + c);
      const double a1 = (1 - c) / (1 + c);
      std::vector<float> h(taps);
      double x1 = 0, y1 = 0;
      for (std::size_t i = 0; i < taps; ++i) {
        const double y = b0 * pulse[i] + b1 * x1 - a1 * y1;
        x1 = pulse[i];
        y1 = y;
        h[i] = static_cast<float>(y);
      }

      // Back speakers: a softened top end.
      if (std::abs(azimuth[s]) > 100) {
        // One-pole low-pass at 4 kHz, mixed 0.4 to 0.6 with the direct signal, so low frequencies
        // keep their gain.
        const double p = std::exp(-2 * pi * 4000 / fs);
        double lp = 0;
        for (auto& v : h) {
          lp = (1 - p) * v + p * lp;
          v = static_cast<float>(0.6 * v + 0.4 * lp);
        }
      }
      (ear == 0 ? set.left : set.right)[s] = std::move(h);
    }
  }
  normalizeHrirSet(set);
  return set;
}

std::unique_ptr<BinauralRenderer> loadBinauralRenderer(const std::string& setName,
                                                       std::int32_t streamRate, std::size_t block,
                                                       std::string& errorText,
                                                       std::vector<std::string>* logLines) {
  std::string message;
  const std::string folder = resolveHrirSet(setName, &message);
  if (!message.empty() && logLines) logLines->push_back(message);

  HrirSet set;
  if (!folder.empty()) {
    std::string note;
    if (!loadHrirFolder(folder, streamRate, set, errorText, &note)) return nullptr;
    if (!note.empty() && logLines) logLines->push_back(note);
    normalizeHrirSet(set);
  } else {
    set = makeSyntheticHead(streamRate, 256);
  }
  const std::size_t taps = longestIr(set);
  // Logged before the renderer is built, so the line is there even when prepare fails.
  if (logLines) logLines->push_back("HRIR: " + set.name + ", " + std::to_string(taps) + " taps");

  std::unique_ptr<BinauralRenderer> renderer;
  try {
    renderer = std::make_unique<BinauralRenderer>();
    renderer->prepare(set, block, 0.5f);
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, so that the text can name the block size.
    errorText = "cannot allocate the binaural renderer for block " + std::to_string(block);
    return nullptr;
  } catch (const std::exception& e) {
    errorText = e.what();
    return nullptr;
  }
  renderer->taps = taps;
  renderer->rate = streamRate;
  return renderer;
}

}  // namespace korvane::relay
