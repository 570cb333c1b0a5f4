#pragma once
// Stereo up-mix to the eight virtual speakers: a correlation-steered centre, a low-passed LFE from
// the mid signal, and side and back ambience from the low-passed difference signal through short
// delays and first-order all-pass filters (right-hand ambience in opposite polarity).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::relay {

// The up-mix styles by the codes that the live settings carry (an atomic code, -1 for off).
enum class UpmixStyle : std::int32_t {
  Off = -1,
  Wide = 0,
  Front = 1,
  Immersive = 2,
  Competitive = 3
};
inline constexpr std::size_t kUpmixStyles = 4;  // Wide to Competitive

// The upmixer slot (0 to kUpmixStyles - 1) of a style code; none for Off or a code of no style.
inline std::optional<std::size_t> upmixSlot(std::int32_t code) {
  if (code < 0 || code >= static_cast<std::int32_t>(kUpmixStyles)) return std::nullopt;
  return static_cast<std::size_t>(code);
}

struct UpmixPreset {
  double centre = 0.7;          // weight of the correlation-steered centre
  double centreCut = 0.5;       // part of the centre taken out of FL and FR
  double sideGain = 0.7;        // gain of SL and SR
  double rearGain = 0.5;        // gain of BL and BR
  double sideDelayMs = 6;       // side ambience delay
  double rearDelayMs = 14;      // rear ambience delay
  double ambienceCutHz = 7000;  // low-pass corner of the difference signal
  double lfeGain = 0.3;         // gain of the LFE output
  double lfeCutHz = 120;        // low-pass corner of the LFE
};

// The preset of a style; any code other than 1, 2 and 3 gives "wide".
UpmixPreset upmixPreset(std::int32_t style);

// "wide", "front", "immersive", "competitive" -> 0..3 (exact, case-sensitive); anything else false.
bool parseUpmixStyle(const std::string& text, std::int32_t& style);

// 1 "front", 2 "immersive", 3 "competitive", every other value "wide".
const char* upmixStyleName(std::int32_t style);

class Upmixer {
 public:
  void prepare(double sampleRate, const UpmixPreset& preset);
  // Reads frames samples of left and right and writes frames samples into each of the eight
  // outputs, in slot order FL FR FC LFE BL BR SL SR. Allocates nothing.
  void process(const float* left, const float* right, float* const* outputs, std::size_t frames);
  // Clears means, filter states, delay contents and all-pass states (write indices stay).
  void reset();

  const UpmixPreset& preset() const { return preset_; }
  // Delay in samples of the side-left, side-right, rear-left and rear-right lines.
  std::size_t delaySamples(int line) const { return delays_[line].buffer.size() - 1; }

 private:
  struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
    double run(double x) {
      const double y = b0 * x + z1;
      z1 = b1 * x - a1 * y + z2;
      z2 = b2 * x - a2 * y;
      return y;
    }
  };
  struct Delay {
    std::vector<float> buffer;
    std::size_t index = 0;
    float push(float a) {
      buffer[index] = a;
      if (++index == buffer.size()) index = 0;
      return buffer[index];
    }
  };
  struct AllPass {
    float c = 0, x1 = 0, y1 = 0;
    float run(float x) {
      const float y = x1 - c * x + c * y1;
      x1 = x;
      y1 = y;
      return y;
    }
  };

  UpmixPreset preset_{};
  double smoothing_ = 0;
  double meanLL_ = 0, meanRR_ = 0, meanLR_ = 0;
  Biquad ambienceLowPass_;
  Biquad lfeLowPass1_, lfeLowPass2_;
  Delay delays_[4];  // sideL, sideR, rearL, rearR
  AllPass sideLeft_{0.45f}, sideRight_{-0.45f}, rearLeft1_{0.6f}, rearLeft2_{0.3f},
      rearRight1_{-0.55f}, rearRight2_{-0.35f};
};

}  // namespace korvane::relay
