/*
 * Reduces a wave format to the fields the relay works with, and names sample types and speaker
 * slots.
 */
#include "relay/stream_format.h"

#include "relay/speaker_slots.h"

namespace korvane::relay {

StreamFormat describeFormat(const WAVEFORMATEX& format) {
  StreamFormat f;
  f.rate = format.nSamplesPerSec;
  f.channels = format.nChannels;
  f.bits = format.wBitsPerSample;
  f.blockAlign = format.nBlockAlign;
  const GUID subtype = audio::sampleSubtypeOf(format);
  const bool isFloat = subtype == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  const bool isPcm = subtype == KSDATAFORMAT_SUBTYPE_PCM;
  // The mask lies in the 22 bytes that follow the plain header; with a smaller cbSize the cast
  // would read past the structure.
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22)
    f.mask = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).dwChannelMask;
  // Subtype and container width must both match: 24 valid bits in a 32-bit PCM container give
  // Int32, while 64-bit float stays Unsupported.
  if (isFloat && f.bits == 32) f.sampleType = SampleType::Float32;
  if (isPcm && f.bits == 16) f.sampleType = SampleType::Int16;
  if (isPcm && f.bits == 24) f.sampleType = SampleType::Int24;
  if (isPcm && f.bits == 32) f.sampleType = SampleType::Int32;
  return f;
}

const char* sampleTypeName(SampleType type) {
  switch (type) {
    case SampleType::Float32:
      return "float32";
    case SampleType::Int16:
      return "int16";
    case SampleType::Int24:
      return "int24";
    case SampleType::Int32:
      return "int32";
    case SampleType::Unsupported:
      break;
  }
  return "unsupported";
}

const char* speakerName(int slot) {
  // Checked before the cast, which would turn -1 into a huge index.
  if (slot < 0 || slot >= speaker::kCount) return "?";
  return speaker::kNames[static_cast<std::size_t>(slot)];
}

}  // namespace korvane::relay
