#include "platform/audio/wave_format.h"

#include <cstring>

WAVEFORMATEX* korvane::audio::copyWaveFormat(const WAVEFORMATEX& format) {
  const std::size_t size = sizeof(WAVEFORMATEX) + format.cbSize;
  auto* copy = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(size));
  if (copy) std::memcpy(copy, &format, size);
  return copy;
}
