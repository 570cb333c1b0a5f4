/*
 * Loads the set's responses into the convolver, one filter per speaker slot and ear, so that
 * render has only to run it.
 */
#include "relay/binaural_renderer.h"

#include <vector>

#include "relay/hrir_set.h"

namespace korvane::relay {

void BinauralRenderer::prepare(const HrirSet& set, std::size_t blockSize, float lfeGain) {
  convolver.prepare(speaker::kCount, 2, blockSize, longestIr(set));
  for (int s = 0; s < speaker::kCount; ++s) {
    // Copied because the set is const and the LFE pair is scaled in place.
    std::vector<float> l = set.left[s];
    std::vector<float> r = set.right[s];
    if (s == speaker::LFE) {
      for (auto& v : l) v *= lfeGain;
      for (auto& v : r) v *= lfeGain;
    }
    convolver.setFilter(s, 0, l.data(), l.size());
    convolver.setFilter(s, 1, r.data(), r.size());
  }
}

}  // namespace korvane::relay
