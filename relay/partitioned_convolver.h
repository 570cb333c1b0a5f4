#pragma once
// Uniformly partitioned overlap-save convolver (frequency domain, KissFFT real transforms).
//
// Every impulse response is cut into partitions of one block each; a block of input is convolved
// with all partitions at once by multiplying the spectra of the last P input blocks with the P
// partition spectra. The output of a block is available right after that block: no latency beyond
// the block itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <kissfft/kiss_fftr.h>

namespace korvane::relay {

// One term of an output's spectrum: a partition's spectrum times an input block's spectrum, each
// split into real and imaginary parts.
struct SpectrumTerm {
  const float* hRe = nullptr;
  const float* hIm = nullptr;
  const float* xRe = nullptr;
  const float* xIm = nullptr;
};

// acc = the sum of h * x over the terms, per bin; each bin's sum starts at 0 and adds the terms in
// their order, every product and sum rounded to single precision (the same bits on every
// processor).
void sumProducts(float* accRe, float* accIm, const SpectrumTerm* terms, std::size_t count,
                 std::size_t bins);
// sumProducts for two outputs, into accRe[0], accIm[0] and accRe[1], accIm[1], whose terms meet
// the same input spectra in the same order (terms0[t].x == terms1[t].x).
void sumProductsPair(float* const* accRe, float* const* accIm, const SpectrumTerm* terms0,
                     const SpectrumTerm* terms1, std::size_t count, std::size_t bins);

class PartitionedConvolver {
 public:
  PartitionedConvolver();
  ~PartitionedConvolver();
  PartitionedConvolver(const PartitionedConvolver&) = delete;
  PartitionedConvolver& operator=(const PartitionedConvolver&) = delete;

  // Sizes everything for `inputs` x `outputs` responses of up to `longestResponse` samples and
  // clears all state. Throws std::invalid_argument("blockSize must be even and > 0").
  void prepare(int inputs, int outputs, std::size_t blockSize, std::size_t longestResponse);

  // Loads the response from `input` to `output` (cut to partitions() x blockSize() samples).
  // Throws std::out_of_range("filter index") for an index outside the sizes given to init.
  void setFilter(int input, int output, const float* samples, std::size_t count);

  // Consumes blockSize() samples of each input buffer and writes blockSize() samples to each
  // output buffer. Allocates nothing.
  void process(const float* const* inputBuffers, float* const* outputBuffers);

  int inputs() const { return inputs_; }
  int outputs() const { return outputs_; }
  std::size_t blockSize() const { return blockSize_; }
  std::size_t partitions() const { return partitions_; }
  // Partitions up to and including the last one holding a non-zero sample (0: silent pair).
  std::size_t activeParts(int input, int output) const;

 private:
  struct FftFree {
    void operator()(kiss_fftr_state* p) const;
    void operator()(kiss_fft_state* p) const;
  };
  using Plan = std::unique_ptr<kiss_fftr_state, FftFree>;
  using ComplexPlan = std::unique_ptr<kiss_fft_state, FftFree>;

  void forwardPair(int first, bool withSecond);
  void forwardOne(int input);
  void inverseOne(int output, float* out);
  void inversePair(int first, float* out0, float* out1);

  int inputs_ = 0;
  int outputs_ = 0;
  std::size_t blockSize_ = 0;
  std::size_t fftSize_ = 0;
  std::size_t bins_ = 0;
  std::size_t partitions_ = 0;
  std::size_t current_ = 0;

  Plan forward_;
  Plan inverse_;
  // When the FFT size is a power of 4, KissFFT's complex transform of that size is cheaper than
  // two real ones: two real inputs (or outputs) then share one complex transform.
  bool packed_ = false;
  ComplexPlan complexForward_;
  ComplexPlan complexInverse_;
  std::vector<kiss_fft_cpx> complexIn_;   // 2N
  std::vector<kiss_fft_cpx> complexOut_;  // 2N

  std::vector<float> history_;             // inputs x 2N: previous block, then current block
  std::vector<std::uint8_t> quietBlocks_;  // per input: 0, 1 or 2 = consecutive silent blocks
  // Spectra are kept split into real and imaginary parts so the multiply-accumulate vectorises.
  std::vector<float> inputRe_;  // inputs x P x bins (a ring per input)
  std::vector<float> inputIm_;
  std::vector<std::uint8_t> slotSilent_;  // inputs x P: that spectrum is all zero
  std::vector<float> filterRe_;           // inputs x outputs x P x bins
  std::vector<float> filterIm_;
  std::vector<std::uint8_t> active_;      // inputs x outputs
  std::vector<std::size_t> activeParts_;  // inputs x outputs
  std::vector<float> accRe_;              // outputs x bins
  std::vector<float> accIm_;
  std::vector<std::uint8_t> used_;      // per output: some pair contributed this block
  std::vector<SpectrumTerm> terms_;     // outputs x inputs x P: the products summed per output
  std::vector<std::size_t> termCount_;  // per output: how many of its terms are in use
  std::vector<kiss_fft_cpx> spectrum_;  // bins, KissFFT's interleaved layout
  std::vector<float> timeBuffer_;       // 2N
};

}  // namespace korvane::relay
