#include "relay/partitioned_convolver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "audio-common/cpu_features.h"

namespace korvane::relay {

void PartitionedConvolver::FftFree::operator()(kiss_fftr_state* p) const { kiss_fftr_free(p); }

void PartitionedConvolver::FftFree::operator()(kiss_fft_state* p) const { kiss_fft_free(p); }

PartitionedConvolver::PartitionedConvolver() = default;
PartitionedConvolver::~PartitionedConvolver() = default;

namespace {

bool isPowerOfFour(std::size_t n) {
  while (n > 1 && n % 4 == 0) n /= 4;
  return n == 1;
}

// Whether every sample is 0 or -0. A block of sound mostly starts with a sample that is not; for
// the rest, the bits beside the sign are or-ed over the block (a loop without an early exit,
// which the compiler vectorises).
bool allZero(const float* p, std::size_t n) {
  if (n > 0 && p[0] != 0.0f) return false;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t b;
    std::memcpy(&b, p + i, sizeof b);
    bits |= b;
  }
  return (bits & 0x7fffffffu) == 0;
}

}  // namespace

void PartitionedConvolver::prepare(int inputs, int outputs, std::size_t blockSize,
                                   std::size_t longestResponse) {
  if (blockSize == 0 || blockSize % 2 != 0)
    throw std::invalid_argument("blockSize must be even and > 0");
  if (inputs < 0 || outputs < 0)
    throw std::invalid_argument("inputs and outputs must not be negative");
  if (blockSize > static_cast<std::size_t>(1) << 28)
    throw std::invalid_argument("blockSize is too large");

  forward_.reset();
  inverse_.reset();
  complexForward_.reset();
  complexInverse_.reset();

  inputs_ = inputs;
  outputs_ = outputs;
  blockSize_ = blockSize;
  fftSize_ = 2 * blockSize;
  bins_ = blockSize + 1;
  partitions_ = std::max<std::size_t>(1, (longestResponse + blockSize - 1) / blockSize);
  current_ = 0;

  const int n = static_cast<int>(fftSize_);
  forward_.reset(kiss_fftr_alloc(n, 0, nullptr, nullptr));
  inverse_.reset(kiss_fftr_alloc(n, 1, nullptr, nullptr));
  if (!forward_ || !inverse_) throw std::bad_alloc();
  packed_ = isPowerOfFour(fftSize_);
  if (packed_) {
    complexForward_.reset(kiss_fft_alloc(n, 0, nullptr, nullptr));
    complexInverse_.reset(kiss_fft_alloc(n, 1, nullptr, nullptr));
    if (!complexForward_ || !complexInverse_) throw std::bad_alloc();
    complexIn_.assign(fftSize_, kiss_fft_cpx{0.0f, 0.0f});
    complexOut_.assign(fftSize_, kiss_fft_cpx{0.0f, 0.0f});
  } else {
    complexIn_.clear();
    complexOut_.clear();
  }

  const std::size_t ins = static_cast<std::size_t>(inputs);
  const std::size_t outs = static_cast<std::size_t>(outputs);
  const std::size_t pairs = ins * outs;
  history_.assign(ins * fftSize_, 0.0f);
  quietBlocks_.assign(ins, 2);
  inputRe_.assign(ins * partitions_ * bins_, 0.0f);
  inputIm_.assign(ins * partitions_ * bins_, 0.0f);
  slotSilent_.assign(ins * partitions_, 1);
  filterRe_.assign(pairs * partitions_ * bins_, 0.0f);
  filterIm_.assign(pairs * partitions_ * bins_, 0.0f);
  active_.assign(pairs, 0);
  activeParts_.assign(pairs, 0);
  accRe_.assign(outs * bins_, 0.0f);
  accIm_.assign(outs * bins_, 0.0f);
  used_.assign(outs, 0);
  spectrum_.assign(bins_, kiss_fft_cpx{0.0f, 0.0f});
  terms_.assign(outs * ins * partitions_, SpectrumTerm{});
  termCount_.assign(outs, 0);
  timeBuffer_.assign(fftSize_, 0.0f);
}

std::size_t PartitionedConvolver::activeParts(int input, int output) const {
  if (input < 0 || input >= inputs_ || output < 0 || output >= outputs_)
    throw std::out_of_range("filter index");
  return activeParts_[static_cast<std::size_t>(input) * outputs_ + output];
}

void PartitionedConvolver::setFilter(int input, int output, const float* samples,
                                     std::size_t count) {
  if (input < 0 || input >= inputs_ || output < 0 || output >= outputs_)
    throw std::out_of_range("filter index");
  const std::size_t N = blockSize_;
  count = std::min(count, partitions_ * N);
  const float scale = 1.0f / static_cast<float>(fftSize_);
  const std::size_t pair = static_cast<std::size_t>(input) * outputs_ + output;

  std::size_t lastActive = 0;
  for (std::size_t p = 0; p < partitions_; ++p) {
    std::fill(timeBuffer_.begin(), timeBuffer_.end(), 0.0f);
    bool nonZero = false;
    for (std::size_t j = 0; j < N && p * N + j < count; ++j) {
      timeBuffer_[j] = samples[p * N + j] * scale;
      if (samples[p * N + j] != 0.0f) nonZero = true;
    }
    kiss_fftr(forward_.get(), timeBuffer_.data(), spectrum_.data());
    float* re = &filterRe_[(pair * partitions_ + p) * bins_];
    float* im = &filterIm_[(pair * partitions_ + p) * bins_];
    for (std::size_t b = 0; b < bins_; ++b) {
      re[b] = spectrum_[b].r;
      im[b] = spectrum_[b].i;
    }
    if (nonZero) lastActive = p + 1;
  }
  active_[pair] = lastActive > 0 ? 1 : 0;
  activeParts_[pair] = lastActive;
}

namespace {

constexpr std::size_t kChunk = 16;

// acc = the sum of the terms' products over the sixteen bins from b, which stay in registers
// through all the terms.
inline void sumChunk(float* __restrict accRe, float* __restrict accIm, const SpectrumTerm* terms,
                     std::size_t count, std::size_t b) {
  float re[kChunk] = {}, im[kChunk] = {};
  for (std::size_t t = 0; t < count; ++t) {
    const float* __restrict hRe = terms[t].hRe + b;
    const float* __restrict hIm = terms[t].hIm + b;
    const float* __restrict xRe = terms[t].xRe + b;
    const float* __restrict xIm = terms[t].xIm + b;
    for (std::size_t j = 0; j < kChunk; ++j) {
      const float hr = hRe[j], hi = hIm[j], xr = xRe[j], xi = xIm[j];
      re[j] += hr * xr - hi * xi;
      im[j] += hr * xi + hi * xr;
    }
  }
  for (std::size_t j = 0; j < kChunk; ++j) {
    accRe[b + j] = re[j];
    accIm[b + j] = im[j];
  }
}

// acc += the products of terms[0..G), per bin, in that order.
template <int G>
inline void addProducts(float* __restrict accRe, float* __restrict accIm, const SpectrumTerm* terms,
                        std::size_t bins) {
  const float* __restrict hRe[G];
  const float* __restrict hIm[G];
  const float* __restrict xRe[G];
  const float* __restrict xIm[G];
  for (int g = 0; g < G; ++g) {
    hRe[g] = terms[g].hRe;
    hIm[g] = terms[g].hIm;
    xRe[g] = terms[g].xRe;
    xIm[g] = terms[g].xIm;
  }
  for (std::size_t b = 0; b < bins; ++b) {
    float re = accRe[b], im = accIm[b];
    for (int g = 0; g < G; ++g) {
      const float hr = hRe[g][b], hi = hIm[g][b], xr = xRe[g][b], xi = xIm[g][b];
      re += hr * xr - hi * xi;
      im += hr * xi + hi * xr;
    }
    accRe[b] = re;
    accIm[b] = im;
  }
}

}  // namespace

// This is where the convolution spends its time; the loops are built for AVX2 as well. While the
// terms fit the nearest cache, sixteen bins at a time go through all of them in registers;
// otherwise four terms go through each pass over the bins, so that the sums go to memory a
// quarter as often and each term is read in one sweep.
KORVANE_AVX2_CLONES void sumProducts(float* __restrict accRe, float* __restrict accIm,
                                     const SpectrumTerm* terms, std::size_t count,
                                     std::size_t bins) {
  if (count * bins <= 4096) {
    std::size_t b = 0;
    for (; b + kChunk <= bins; b += kChunk) sumChunk(accRe, accIm, terms, count, b);
    for (; b < bins; ++b) {
      float re = 0.0f, im = 0.0f;
      for (std::size_t t = 0; t < count; ++t) {
        const float hr = terms[t].hRe[b], hi = terms[t].hIm[b];
        const float xr = terms[t].xRe[b], xi = terms[t].xIm[b];
        re += hr * xr - hi * xi;
        im += hr * xi + hi * xr;
      }
      accRe[b] = re;
      accIm[b] = im;
    }
    return;
  }
  std::fill(accRe, accRe + bins, 0.0f);
  std::fill(accIm, accIm + bins, 0.0f);
  std::size_t t = 0;
  for (; t + 4 <= count; t += 4) addProducts<4>(accRe, accIm, terms + t, bins);
  for (; t < count; ++t) addProducts<1>(accRe, accIm, terms + t, bins);
}

namespace {

// Two outputs over the same input spectra: sumChunk for both at once, each input spectrum loaded
// once for both.
inline void sumChunkPair(float* const* accRe, float* const* accIm, const SpectrumTerm* terms0,
                         const SpectrumTerm* terms1, std::size_t count, std::size_t b) {
  float re0[kChunk] = {}, im0[kChunk] = {}, re1[kChunk] = {}, im1[kChunk] = {};
  for (std::size_t t = 0; t < count; ++t) {
    const float* __restrict xRe = terms0[t].xRe + b;
    const float* __restrict xIm = terms0[t].xIm + b;
    const float* __restrict hRe0 = terms0[t].hRe + b;
    const float* __restrict hIm0 = terms0[t].hIm + b;
    const float* __restrict hRe1 = terms1[t].hRe + b;
    const float* __restrict hIm1 = terms1[t].hIm + b;
    for (std::size_t j = 0; j < kChunk; ++j) {
      const float xr = xRe[j], xi = xIm[j];
      const float hr0 = hRe0[j], hi0 = hIm0[j], hr1 = hRe1[j], hi1 = hIm1[j];
      re0[j] += hr0 * xr - hi0 * xi;
      im0[j] += hr0 * xi + hi0 * xr;
      re1[j] += hr1 * xr - hi1 * xi;
      im1[j] += hr1 * xi + hi1 * xr;
    }
  }
  for (std::size_t j = 0; j < kChunk; ++j) {
    accRe[0][b + j] = re0[j];
    accIm[0][b + j] = im0[j];
    accRe[1][b + j] = re1[j];
    accIm[1][b + j] = im1[j];
  }
}

}  // namespace

KORVANE_AVX2_CLONES void sumProductsPair(float* const* accRe, float* const* accIm,
                                         const SpectrumTerm* terms0, const SpectrumTerm* terms1,
                                         std::size_t count, std::size_t bins) {
  std::size_t b = 0;
  for (; b + kChunk <= bins; b += kChunk) sumChunkPair(accRe, accIm, terms0, terms1, count, b);
  for (; b < bins; ++b) {
    float re0 = 0.0f, im0 = 0.0f, re1 = 0.0f, im1 = 0.0f;
    for (std::size_t t = 0; t < count; ++t) {
      const float xr = terms0[t].xRe[b], xi = terms0[t].xIm[b];
      const float hr0 = terms0[t].hRe[b], hi0 = terms0[t].hIm[b];
      const float hr1 = terms1[t].hRe[b], hi1 = terms1[t].hIm[b];
      re0 += hr0 * xr - hi0 * xi;
      im0 += hr0 * xi + hi0 * xr;
      re1 += hr1 * xr - hi1 * xi;
      im1 += hr1 * xi + hi1 * xr;
    }
    accRe[0][b] = re0;
    accIm[0][b] = im0;
    accRe[1][b] = re1;
    accIm[1][b] = im1;
  }
}

namespace {

// The loops around the complex transforms, built for AVX2 as well. A kiss_fft_cpx is a pair of
// floats (r, i), walked here as floats.

// z = a + i b (b null: 0), n points.
KORVANE_AVX2_CLONES void joinReal(const float* __restrict a, const float* __restrict b,
                                  kiss_fft_cpx* zc, std::size_t n) {
  float* __restrict z = reinterpret_cast<float*>(zc);
  if (b) {
    for (std::size_t k = 0; k < n; ++k) {
      z[2 * k] = a[k];
      z[2 * k + 1] = b[k];
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      z[2 * k] = a[k];
      z[2 * k + 1] = 0.0f;
    }
  }
}

// The spectra A and B of two real signals from Z, the M-point transform of a + i b:
// A[k] = (Z[k] + conj Z[-k]) / 2, B[k] = (Z[k] - conj Z[-k]) / 2i, for k < bins.
KORVANE_AVX2_CLONES void splitSpectra(const kiss_fft_cpx* zc, std::size_t M, std::size_t bins,
                                      float* __restrict aRe, float* __restrict aIm,
                                      float* __restrict bRe, float* __restrict bIm) {
  const float* __restrict z = reinterpret_cast<const float*>(zc);
  aRe[0] = 0.5f * (z[0] + z[0]);
  aIm[0] = 0.5f * (z[1] - z[1]);
  bRe[0] = 0.5f * (z[1] + z[1]);
  bIm[0] = 0.5f * (z[0] - z[0]);
  for (std::size_t k = 1; k < bins; ++k) {
    const float pr = z[2 * k], pi = z[2 * k + 1];
    const float qr = z[2 * (M - k)], qi = z[2 * (M - k) + 1];
    aRe[k] = 0.5f * (pr + qr);
    aIm[k] = 0.5f * (pi - qi);
    bRe[k] = 0.5f * (pi + qi);
    bIm[k] = 0.5f * (qr - pr);
  }
}

// Y0 + i Y1 over the full circle (both spectra extended by their conjugate symmetry) from the
// first bins of each.
KORVANE_AVX2_CLONES void joinSpectra(const float* __restrict r0, const float* __restrict i0,
                                     const float* __restrict r1, const float* __restrict i1,
                                     kiss_fft_cpx* zc, std::size_t M, std::size_t bins) {
  float* __restrict z = reinterpret_cast<float*>(zc);
  for (std::size_t k = 0; k < bins; ++k) {
    z[2 * k] = r0[k] - i1[k];
    z[2 * k + 1] = i0[k] + r1[k];
  }
  for (std::size_t k = bins; k < M; ++k) {
    const std::size_t m = M - k;
    z[2 * k] = r0[m] + i1[m];
    z[2 * k + 1] = r1[m] - i0[m];
  }
}

// out0 = the real parts, out1 = the imaginary parts of n points.
KORVANE_AVX2_CLONES void splitComplex(const kiss_fft_cpx* zc, float* __restrict out0,
                                      float* __restrict out1, std::size_t n) {
  const float* __restrict z = reinterpret_cast<const float*>(zc);
  for (std::size_t k = 0; k < n; ++k) {
    out0[k] = z[2 * k];
    out1[k] = z[2 * k + 1];
  }
}

}  // namespace

// The spectrum of input's history window into its ring slot, with a real transform.
void PartitionedConvolver::forwardOne(int input) {
  const std::size_t P = partitions_, bins = bins_;
  const std::size_t base = static_cast<std::size_t>(input) * P + current_;
  kiss_fftr(forward_.get(), &history_[static_cast<std::size_t>(input) * fftSize_],
            spectrum_.data());
  float* re = &inputRe_[base * bins];
  float* im = &inputIm_[base * bins];
  for (std::size_t b = 0; b < bins; ++b) {
    re[b] = spectrum_[b].r;
    im[b] = spectrum_[b].i;
  }
}

// The spectra of two inputs' windows from one complex transform of (a + i b):
// A[k] = (Z[k] + conj Z[-k]) / 2, B[k] = (Z[k] - conj Z[-k]) / 2i.
void PartitionedConvolver::forwardPair(int first, bool withSecond) {
  const std::size_t M = fftSize_, P = partitions_, bins = bins_;
  const float* a = &history_[static_cast<std::size_t>(first) * M];
  joinReal(a, withSecond ? a + M : nullptr, complexIn_.data(), M);
  kiss_fft(complexForward_.get(), complexIn_.data(), complexOut_.data());
  const kiss_fft_cpx* Z = complexOut_.data();
  const std::size_t baseA = static_cast<std::size_t>(first) * P + current_;
  float* aRe = &inputRe_[baseA * bins];
  float* aIm = &inputIm_[baseA * bins];
  if (!withSecond) {
    splitComplex(Z, aRe, aIm, bins);
    return;
  }
  const std::size_t baseB = (static_cast<std::size_t>(first) + 1) * P + current_;
  splitSpectra(Z, M, bins, aRe, aIm, &inputRe_[baseB * bins], &inputIm_[baseB * bins]);
}

void PartitionedConvolver::inverseOne(int output, float* out) {
  const std::size_t N = blockSize_, bins = bins_;
  const float* re = &accRe_[static_cast<std::size_t>(output) * bins];
  const float* im = &accIm_[static_cast<std::size_t>(output) * bins];
  for (std::size_t b = 0; b < bins; ++b) spectrum_[b] = kiss_fft_cpx{re[b], im[b]};
  kiss_fftri(inverse_.get(), spectrum_.data(), timeBuffer_.data());
  std::memcpy(out, timeBuffer_.data() + N, N * sizeof(float));
}

// Two real outputs from one complex inverse transform of Y0 + i Y1 (both spectra extended to the
// full circle by their conjugate symmetry): the real part is y0, the imaginary part y1.
void PartitionedConvolver::inversePair(int first, float* out0, float* out1) {
  const std::size_t N = blockSize_, M = fftSize_, bins = bins_;
  const float* r0 = &accRe_[static_cast<std::size_t>(first) * bins];
  const float* i0 = &accIm_[static_cast<std::size_t>(first) * bins];
  joinSpectra(r0, i0, r0 + bins, i0 + bins, complexIn_.data(), M, bins);
  kiss_fft(complexInverse_.get(), complexIn_.data(), complexOut_.data());
  splitComplex(complexOut_.data() + N, out0, out1, N);
}

void PartitionedConvolver::process(const float* const* inputBuffers, float* const* outputBuffers) {
  const std::size_t N = blockSize_;
  const std::size_t P = partitions_;
  const std::size_t bins = bins_;

  // New history windows. An input silent for two blocks has an all-zero window: its spectrum
  // is zero without a transform, and it adds nothing below.
  // The window of an input that stays silent is all zero already and is left as it is (an
  // unused speaker slot, such as six of eight for a stereo source).
  for (int i = 0; i < inputs_; ++i) {
    std::uint8_t& quiet = quietBlocks_[i];
    const bool silent = allZero(inputBuffers[i], N);
    if (!silent || quiet < 2) {
      float* h = &history_[static_cast<std::size_t>(i) * fftSize_];
      std::memmove(h, h + N, N * sizeof(float));
      std::memcpy(h + N, inputBuffers[i], N * sizeof(float));
    }
    quiet = silent ? static_cast<std::uint8_t>(std::min(quiet + 1, 2)) : 0;
    slotSilent_[static_cast<std::size_t>(i) * P + current_] = quiet >= 2 ? 1 : 0;
  }
  for (int i = 0; i < inputs_; ++i) {
    const bool silent = slotSilent_[static_cast<std::size_t>(i) * P + current_] != 0;
    if (packed_ && i + 1 < inputs_) {
      const bool nextSilent = slotSilent_[static_cast<std::size_t>(i + 1) * P + current_] != 0;
      if (!silent && !nextSilent) {
        forwardPair(i, true);
        ++i;
        continue;
      }
    }
    if (silent) continue;
    if (packed_)
      forwardPair(i, false);
    else
      forwardOne(i);
  }

  const std::size_t perOutput = static_cast<std::size_t>(inputs_) * P;
  for (int o = 0; o < outputs_; ++o) {
    SpectrumTerm* terms = &terms_[static_cast<std::size_t>(o) * perOutput];
    std::size_t count = 0;
    for (int i = 0; i < inputs_; ++i) {
      const std::size_t pair = static_cast<std::size_t>(i) * outputs_ + o;
      if (!active_[pair]) continue;
      const std::size_t parts = activeParts_[pair];
      const float* hRe = &filterRe_[pair * P * bins];
      const float* hIm = &filterIm_[pair * P * bins];
      const float* xRe = &inputRe_[static_cast<std::size_t>(i) * P * bins];
      const float* xIm = &inputIm_[static_cast<std::size_t>(i) * P * bins];
      const std::uint8_t* silent = &slotSilent_[static_cast<std::size_t>(i) * P];
      // Partition k meets the input block k blocks old, in ring slot current_ - k (mod P).
      std::size_t slot = current_;
      for (std::size_t k = 0; k < parts; ++k) {
        if (!silent[slot])
          terms[count++] =
              SpectrumTerm{hRe + k * bins, hIm + k * bins, xRe + slot * bins, xIm + slot * bins};
        slot = slot == 0 ? P - 1 : slot - 1;
      }
    }
    termCount_[o] = count;
    used_[o] = count > 0 ? 1 : 0;
  }
  for (int o = 0; o < outputs_; ++o) {
    const SpectrumTerm* terms = &terms_[static_cast<std::size_t>(o) * perOutput];
    const std::size_t count = termCount_[o];
    float* re = &accRe_[static_cast<std::size_t>(o) * bins];
    float* im = &accIm_[static_cast<std::size_t>(o) * bins];
    // Two outputs that meet the same input spectra in the same order go through them together.
    if (o + 1 < outputs_ && termCount_[o + 1] == count) {
      const SpectrumTerm* next = terms + perOutput;
      bool same = true;
      for (std::size_t t = 0; t < count && same; ++t) same = terms[t].xRe == next[t].xRe;
      if (same) {
        float* res[2] = {re, re + bins};
        float* ims[2] = {im, im + bins};
        sumProductsPair(res, ims, terms, next, count, bins);
        ++o;
        continue;
      }
    }
    sumProducts(re, im, terms, count, bins);
  }

  for (int o = 0; o < outputs_; ++o) {
    float* out = outputBuffers[o];
    if (packed_ && o + 1 < outputs_ && used_[o] && used_[o + 1]) {
      inversePair(o, out, outputBuffers[o + 1]);
      ++o;
    } else if (used_[o]) {
      inverseOne(o, out);
    } else {
      std::fill(out, out + N, 0.0f);
    }
  }

  current_ = (current_ + 1) % P;
}

}  // namespace korvane::relay
