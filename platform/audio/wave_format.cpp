#include "platform/audio/wave_format.h"

#include <cstddef>
#include <cstring>

namespace korvane::audio {

WAVEFORMATEX* copyWaveFormat(const WAVEFORMATEX& format) {
  const std::size_t size = sizeof(WAVEFORMATEX) + format.cbSize;
  auto* copy = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(size));
  if (copy) std::memcpy(copy, &format, size);
  return copy;
}

GUID sampleSubtypeOf(const WAVEFORMATEX& format) {
  if (format.wFormatTag == WAVE_FORMAT_PCM) return KSDATAFORMAT_SUBTYPE_PCM;
  if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  GUID subtype = GUID_NULL;
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
    std::memcpy(
        &subtype,
        reinterpret_cast<const unsigned char*>(&format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
        sizeof subtype);
  }
  return subtype;
}

}  // namespace korvane::audio
