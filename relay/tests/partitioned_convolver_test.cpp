/*
 * Checks PartitionedConvolver against a direct convolution computed in the time domain, and the
 * spectral sums sumProducts and sumProductsPair against the plain complex formula. The convolver
 * is used in a fixed order: prepare sets the sizes, setFilter loads one response per input and
 * output pair, and process then takes one block per call. Convolution results may differ by a
 * small rounding error, whereas the spectral sums must match exactly. Further tests cover
 * partition counts, latency, silent outputs and refused arguments.
 */
#include "relay/partitioned_convolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::relay {

namespace {

struct Case {
  std::size_t block;
  std::size_t length;
  // At most 3, the size of the input pointer array in maxErrorAgainstDirect.
  int inputs = 2;
  bool gaps = false;  // inputs fall silent for whole blocks now and then
};

// Runs an inputs x 2 convolver over random input and compares every output sample with a direct
// time-domain convolution in double precision.
double maxErrorAgainstDirect(const Case& c, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  const int ins = c.inputs, outs = 2;
  // Responses of different lengths per pair, the longest being c.length.
  std::vector<std::vector<float>> h(ins * outs);
  for (int p = 0; p < ins * outs; ++p) {
    // Pair 0 has the full length and each later pair is a fifth shorter, but at least one sample
    // long. With length 300 and three inputs the six pairs get 300, 240, 180, 120, 60 and 1. More
    // than six pairs would make the unsigned subtraction wrap around.
    std::size_t len = p == 0 ? c.length : std::max<std::size_t>(1, c.length - p * c.length / 5);
    h[p].resize(len);
    // Scaling by the root of the length keeps the energy of short and long responses alike, so one
    // error limit suits every case.
    const float scale = 1.0f / std::sqrt(static_cast<float>(len));
    for (auto& v : h[p]) v = uni(rng) * scale;
  }
  PartitionedConvolver conv;
  conv.prepare(ins, outs, c.block, c.length);
  for (int i = 0; i < ins; ++i)
    for (int o = 0; o < outs; ++o)
      conv.setFilter(i, o, h[i * outs + o].data(), h[i * outs + o].size());

  // The blocks that hold the longest response, rounded up, and three more, so the input runs on
  // past the response's full length. Length 300 in blocks of 16 gives 19 + 3 = 22 blocks.
  const std::size_t blocks = (c.length + c.block - 1) / c.block + 3;
  const std::size_t total = blocks * c.block;
  std::vector<std::vector<float>> x(ins, std::vector<float>(total));
  for (int i = 0; i < ins; ++i) {
    for (std::size_t n = 0; n < total; ++n) {
      const std::size_t b = n / c.block;
      // Input 0 is silent in blocks 1 to 3 of every five, input 1 sounds only in every seventh
      // block, and input 2 is silent in every third. In block 2 all of them are silent at once,
      // while the tails of earlier blocks must still come out.
      const bool quiet = c.gaps && (i == 0   ? b % 5 >= 1 && b % 5 <= 3
                                    : i == 1 ? b % 7 != 0
                                             : b % 3 == 2);
      x[i][n] = quiet ? 0.0f : uni(rng);
    }
  }

  std::vector<std::vector<float>> y(outs, std::vector<float>(total));
  // Blocks go in strictly in order, since each output block also depends on the input of earlier
  // ones.
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* in[3];
    for (int i = 0; i < ins; ++i) in[i] = x[i].data() + b * c.block;
    float* out[2] = {y[0].data() + b * c.block, y[1].data() + b * c.block};
    conv.process(in, out);
  }

  double worst = 0;
  for (int o = 0; o < outs; ++o) {
    for (std::size_t n = 0; n < total; ++n) {
      double ref = 0;
      for (int i = 0; i < ins; ++i) {
        const auto& r = h[i * outs + o];
        // The bound k <= n treats the input before the first sample as zero and keeps the unsigned
        // n - k from wrapping.
        for (std::size_t k = 0; k < r.size() && k <= n; ++k)
          ref += static_cast<double>(r[k]) * x[i][n - k];
      }
      worst = std::max(worst, std::abs(ref - y[o][n]));
    }
  }
  return worst;
}

TEST(PartitionedConvolver, EqualsDirectConvolution) {
  // The lengths lie on and around the block size: 16 samples fill one partition of 16, and 17 need
  // a second. Some responses are much shorter than the block, and block 24 is even but no power of
  // two.
  const Case cases[] = {
      {16, 1},
      {16, 16},
      {16, 17},
      {16, 300},
      {16, 2048},
      {32, 256},
      {32, 257},
      {64, 512},
      {128, 100},
      {128, 2048},
      {256, 255},
      {256, 256},
      {512, 1},
      {512, 1500},
      {1024, 1},
      {1024, 1023},
      {1024, 2048},
      {24, 50},
      {32, 300, 3},
      {64, 300, 3},
      {16, 100, 2, true},
      {32, 200, 2, true},
      {64, 200, 3, true},
      {128, 600, 3, true},
      {512, 1100, 3, true},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.block) + ", length " + std::to_string(c.length) +
                 ", inputs " + std::to_string(c.inputs) + (c.gaps ? ", with silent blocks" : ""));
    // Each case has its own fixed seed, so a failing one can be repeated alone with the same seed.
    EXPECT_LT(maxErrorAgainstDirect(c, seed++), 1e-5);
  }
}

TEST(PartitionedConvolver, PartitionCountsFollowTheLastNonZeroSample) {
  PartitionedConvolver conv;
  // 33 samples in blocks of 32 need two partitions, the second for a single sample.
  conv.prepare(1, 2, 32, 33);
  EXPECT_EQ(conv.partitions(), 2u);
  std::vector<float> exact(32, 0.5f);
  conv.setFilter(0, 0, exact.data(), exact.size());
  EXPECT_EQ(conv.activeParts(0, 0), 1u);
  std::vector<float> longer(33, 0.5f);
  conv.setFilter(0, 1, longer.data(), longer.size());
  EXPECT_EQ(conv.activeParts(0, 1), 2u);

  conv.prepare(1, 1, 16, 5 * 16);
  EXPECT_EQ(conv.partitions(), 5u);
  std::vector<float> h(5 * 16, 0.0f);
  // Sample 39 lies in partition 39 / 16 = 2, counted from 0, so partitions 0 to 2 are active and
  // the two zero ones after it are not.
  h[2 * 16 + 7] = 1.0f;  // last non-zero sample in partition 2 of 5
  conv.setFilter(0, 0, h.data(), h.size());
  EXPECT_EQ(conv.activeParts(0, 0), 3u);
  std::vector<float> silent(5 * 16, 0.0f);
  // Loading the same pair again replaces its response; one of zeros only leaves no active
  // partition.
  conv.setFilter(0, 0, silent.data(), silent.size());
  EXPECT_EQ(conv.activeParts(0, 0), 0u);

  // A response longer than the convolver was sized for is cut, not overrun.
  conv.prepare(1, 1, 16, 16);
  // 100 samples would take seven partitions of 16, but prepare made room for one.
  std::vector<float> tooLong(100, 1.0f);
  conv.setFilter(0, 0, tooLong.data(), tooLong.size());
  EXPECT_EQ(conv.activeParts(0, 0), 1u);
}

TEST(PartitionedConvolver, ImpulseAtSampleZeroHasNoLatencyAndSilentOutputsAreZero) {
  PartitionedConvolver conv;
  conv.prepare(2, 2, 16, 64);
  const float delta[1] = {1.0f};
  conv.setFilter(0, 0, delta, 1);
  conv.setFilter(1, 0, delta, 1);  // output 1 has no response at all
  // The outputs start at 7 to show that process overwrites them, also the one that has no
  // response.
  std::vector<float> a(16, 0.0f), b(16, 0.0f), l(16, 7.0f), r(16, 7.0f);
  a[0] = 1.0f;
  b[5] = -0.25f;
  const float* in[2] = {a.data(), b.data()};
  float* out[2] = {l.data(), r.data()};
  conv.process(in, out);
  for (int n = 0; n < 16; ++n) {
    // The impulses must appear in the very block that carried them in. A sounding output may carry
    // rounding error, but the silent one has to be exactly zero.
    EXPECT_NEAR(l[n], a[n] + b[n], 1e-6) << n;
    EXPECT_EQ(r[n], 0.0f) << n;
  }
}

TEST(PartitionedConvolver, RejectsBadSizesAndIndices) {
  PartitionedConvolver conv;
  for (std::size_t bad : {std::size_t{0}, std::size_t{31}}) {
    // Caught by hand because the message is checked too. FAIL returns from the test at once if
    // nothing is thrown.
    try {
      conv.prepare(8, 2, bad, 256);
      FAIL() << "init accepted block " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "blockSize must be even and > 0");
    }
  }
  conv.prepare(8, 2, 32, 256);
  const float one = 1.0f;
  // With 8 inputs and 2 outputs the valid indices are 0 to 7 and 0 to 1; each pair here is one
  // step outside in one of them.
  for (auto [i, o] : {std::pair{8, 0}, std::pair{-1, 0}, std::pair{0, 2}, std::pair{0, -1}}) {
    try {
      conv.setFilter(i, o, &one, 1);
      FAIL() << "setFilter accepted " << i << ", " << o;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "filter index");
    }
  }
}

// The spectra's sum of products is the plain per-bin formula to the bit, each product and sum
// rounded on its own (a fused multiply-add would round differently), whichever way the terms and
// bins are walked: short and long term lists, bins in and beyond whole chunks, one output or two
// over the same input spectra.
TEST(SumProducts, SameBitsAsThePlainFormula) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  // Magnitudes are spread over factors from 2^-12 to 2^12, so adding the terms in another order
  // would usually change the last bits of a sum.
  const auto value = [&] { return std::ldexp(mantissa(rng), exponent(rng)); };
  // Apart from 3, the sizes are one above a power of two, so a walk in chunks of such a size
  // leaves a bin over.
  for (const std::size_t bins : {std::size_t{3}, std::size_t{17}, std::size_t{33}, std::size_t{65},
                                 std::size_t{129}, std::size_t{257}}) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{6},
                                    std::size_t{24}, std::size_t{130}}) {
      // Per term: the input spectrum (re, im), then each output's partition spectrum (re, im).
      std::vector<std::vector<float>> data(6 * count, std::vector<float>(bins));
      for (auto& v : data)
        for (float& x : v) x = value();
      // Both lists point to the same input spectra and differ only in the partition spectra:
      // output 0 uses vectors 6t + 2 and 6t + 3, output 1 uses 6t + 4 and 6t + 5. The terms hold
      // bare pointers into data, which must not be resized while they are in use.
      std::vector<SpectrumTerm> terms[2] = {std::vector<SpectrumTerm>(count),
                                            std::vector<SpectrumTerm>(count)};
      for (std::size_t t = 0; t < count; ++t)
        for (std::size_t o = 0; o < 2; ++o)
          terms[o][t] = SpectrumTerm{data[6 * t + 2 + 2 * o].data(), data[6 * t + 3 + 2 * o].data(),
                                     data[6 * t].data(), data[6 * t + 1].data()};
      // Filled with 7 where the sums go: every bin must be written.
      std::vector<std::vector<float>> re(2, std::vector<float>(bins, 7.0f)), im = re, single = re;
      float* res[2] = {re[0].data(), re[1].data()};
      float* ims[2] = {im[0].data(), im[1].data()};
      sumProducts(single[0].data(), single[1].data(), terms[0].data(), count, bins);
      sumProductsPair(res, ims, terms[0].data(), terms[1].data(), count, bins);
      for (std::size_t o = 0; o < 2; ++o)
        for (std::size_t b = 0; b < bins; ++b) {
          // Starting from zero also covers the empty term list, for which every bin must become 0
          // and not keep its 7.
          float wantRe = 0.0f, wantIm = 0.0f;
          for (std::size_t t = 0; t < count; ++t) {
            const float xr = data[6 * t][b], xi = data[6 * t + 1][b];
            const float hr = data[6 * t + 2 + 2 * o][b], hi = data[6 * t + 3 + 2 * o][b];
            // The complex product of h and x: the real part is hr * xr - hi * xi, the imaginary
            // part hr * xi + hi * xr. Each difference or sum is formed before it is added to the
            // total; another grouping could round differently.
            const float rr = hr * xr, ii = hi * xi, ri = hr * xi, ir = hi * xr;
            wantRe += rr - ii;
            wantIm += ri + ir;
          }
          const std::string where = std::to_string(bins) + " bins, " + std::to_string(count) +
                                    " terms, output " + std::to_string(o) + ", bin " +
                                    std::to_string(b);
          ASSERT_EQ(re[o][b], wantRe) << where;
          ASSERT_EQ(im[o][b], wantIm) << where;
          if (o == 0) {
            ASSERT_EQ(single[0][b], wantRe) << "one output: " << where;
            ASSERT_EQ(single[1][b], wantIm) << "one output: " << where;
          }
        }
    }
  }
}

}  // namespace

}  // namespace korvane::relay
