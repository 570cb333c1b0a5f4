// Accuracy checks of the benchmark (self-contained; reads 32-bit float WAV files).
//
//   compare_outputs peer OURS.wav PEER.wav
//       least-squares gain g of PEER to OURS and the residual |OURS - g PEER|^2 / |OURS|^2 in dB
//   compare_outputs direct OURS.wav IN.wav HRIR_DIR SECONDS
//       OURS against a double-precision direct convolution of IN with the HRIR set, prepared as
//       the relay prepares it (scaled so that the largest DFT magnitude of the non-LFE responses
//       is 1, LFE at half level), over the first SECONDS: the SNR in dB
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "float_wav.h"

namespace {

int peer(const std::string& oursPath, const std::string& peerPath) {
  Wav a, b;
  if (!readFloatWav(oursPath, a) || !readFloatWav(peerPath, b) || a.channels != 2 ||
      b.channels != 2) {
    std::fprintf(stderr, "compare_outputs: cannot read two stereo float files\n");
    return 1;
  }
  const std::size_t n = std::min(a.samples.size(), b.samples.size());
  double ab = 0, bb = 0, aa = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += static_cast<double>(a.samples[i]) * b.samples[i];
    bb += static_cast<double>(b.samples[i]) * b.samples[i];
    aa += static_cast<double>(a.samples[i]) * a.samples[i];
  }
  const double g = ab / bb;
  double res = 0;
  for (std::size_t i = 0; i < n; ++i) res += std::pow(a.samples[i] - g * b.samples[i], 2);
  std::printf("gain %.6g (%.2f dB), residual %.1f dB over %.2f s\n", g,
              20 * std::log10(std::abs(g)), 10 * std::log10(res / aa),
              static_cast<double>(n / 2) / a.rate);
  return 0;
}

int direct(const std::string& oursPath, const std::string& inPath, const std::string& dir,
           double seconds) {
  Wav ours, in;
  if (!readFloatWav(oursPath, ours) || !readFloatWav(inPath, in) || in.channels != 8) {
    std::fprintf(stderr, "compare_outputs: cannot read the output or the 8-channel input\n");
    return 1;
  }
  const char* names[8] = {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"};
  std::vector<std::vector<double>> h(16);
  std::size_t longest = 0;
  for (int s = 0; s < 8; ++s) {
    Wav w;
    if (!readFloatWav(dir + "/" + names[s] + ".wav", w) || w.channels != 2) {
      std::fprintf(stderr, "compare_outputs: cannot read %s/%s.wav\n", dir.c_str(), names[s]);
      return 1;
    }
    for (int ear = 0; ear < 2; ++ear)
      for (std::size_t i = 0; i < w.frames(); ++i) h[2 * s + ear].push_back(w.samples[2 * i + ear]);
    longest = std::max(longest, w.frames());
  }
  std::size_t m = 64;
  while (m < 2 * longest) m *= 2;
  double peak = 0;
  for (int s = 0; s < 8; ++s) {
    if (s == 3) continue;
    for (int ear = 0; ear < 2; ++ear) {
      const auto& r = h[2 * s + ear];
      for (std::size_t k = 0; k <= m / 2; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t t = 0; t < r.size(); ++t)
          sum += r[t] * std::polar(1.0, -2 * M_PI * static_cast<double>((k * t) % m) / m);
        peak = std::max(peak, std::abs(sum));
      }
    }
  }
  for (int p = 0; p < 16; ++p)
    for (auto& v : h[p]) v *= (p / 2 == 3 ? 0.5 : 1.0) / peak;
  const std::size_t n =
      std::min({static_cast<std::size_t>(seconds * in.rate), ours.frames(), in.frames()});
  double sig = 0, err = 0;
  for (std::size_t t = 0; t < n; ++t) {
    for (int ear = 0; ear < 2; ++ear) {
      double ref = 0;
      for (int s = 0; s < 8; ++s) {
        const auto& r = h[2 * s + ear];
        const std::size_t kmax = std::min(r.size(), t + 1);
        const float* x = &in.samples[t * 8 + s];
        for (std::size_t k = 0; k < kmax; ++k) ref += r[k] * x[-static_cast<std::ptrdiff_t>(k) * 8];
      }
      sig += ref * ref;
      err += std::pow(ours.samples[2 * t + ear] - ref, 2);
    }
  }
  std::printf("SNR %.1f dB against a double-precision direct convolution over %.2f s\n",
              10 * std::log10(sig / err), static_cast<double>(n) / in.rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "peer") return peer(argv[2], argv[3]);
  if (argc == 6 && std::string(argv[1]) == "direct")
    return direct(argv[2], argv[3], argv[4], std::stod(argv[5]));
  std::fprintf(
      stderr,
      "usage: compare_outputs peer OURS.wav PEER.wav | direct OURS.wav IN.wav HRIR_DIR SECONDS\n");
  return 2;
}
