#pragma once
// The binaural renderer: the eight speaker slots (FL FR FC LFE BL BR SL SR) convolved with their
// left-ear and right-ear responses and summed into two ears, block by block.

#include <cstddef>
#include <cstdint>

#include "relay/partitioned_convolver.h"

namespace korvane::relay {

struct HrirSet;

struct BinauralRenderer {
  std::size_t taps = 0;            // the longest impulse response of the set it was built from
  std::int32_t rate = 0;           // the stream rate it was built for
  PartitionedConvolver convolver;  // 8 inputs (speaker slots), 2 outputs (left, right ear)

  // init(8, 2, blockSize, longestIr(set)) and load the set's 16 responses, the LFE pair scaled
  // by lfeGain. Throws std::invalid_argument for a block that is 0 or odd. The caller records
  // taps and rate.
  void prepare(const HrirSet& set, std::size_t blockSize, float lfeGain);

  std::size_t block() const { return convolver.blockSize(); }

  // Renders one block: speakers[8] -> left, right (block() samples each).
  void render(const float* const* speakers, float* left, float* right) {
    float* outs[2] = {left, right};
    convolver.process(speakers, outs);
  }
};

}  // namespace korvane::relay
