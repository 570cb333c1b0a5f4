// Wave formats read where they lie: the structures are packed and arrive in byte buffers, so a
// format (and its SubFormat GUID) may start at any address.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/audio/pulse_formats.h"
#include "platform/audio/wave_format.h"

namespace {

// The default cbSize of 22 is what the extensible form adds to the 18-byte WAVEFORMATEX. A smaller
// value claims a cut-off structure although all its bytes are still there.
WAVEFORMATEXTENSIBLE extensible(WORD bits, WORD valid, const GUID& sub, WORD cbSize = 22) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = 48000;
  f.Format.wBitsPerSample = bits;
  // Two channels of 32 bits give 2 * 32 / 8 = 8 bytes a frame, hence 384000 bytes a second.
  f.Format.nBlockAlign = static_cast<WORD>(2 * bits / 8);
  f.Format.nAvgBytesPerSec = 48000u * f.Format.nBlockAlign;
  f.Format.cbSize = cbSize;
  f.Samples.wValidBitsPerSample = valid;
  f.SubFormat = sub;
  return f;
}

// A non-extensible format with cbSize 0 whose SubFormat bytes still hold a GUID. The float and
// 16-bit cases leave the opposite GUID there, so a reader that trusts it without looking at the
// tag fails.
WAVEFORMATEXTENSIBLE plain(WORD tag, WORD bits, const GUID& leftOver) {
  WAVEFORMATEXTENSIBLE f = extensible(bits, bits, leftOver, 0);
  f.Format.wFormatTag = tag;
  return f;
}

TEST(WaveFormat, SubtypeAndSampleFormatAtAnyAddress) {
  const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
  const GUID flt = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  const struct {
    const char* what;
    WAVEFORMATEXTENSIBLE f;
    GUID subtype;
    pa_sample_format_t sample;
  } cases[] = {
      {"plain float", plain(WAVE_FORMAT_IEEE_FLOAT, 32, pcm), flt, PA_SAMPLE_FLOAT32LE},
      {"plain 16-bit", plain(WAVE_FORMAT_PCM, 16, flt), pcm, PA_SAMPLE_S16LE},
      {"extensible float", extensible(32, 32, flt), flt, PA_SAMPLE_FLOAT32LE},
      {"extensible 24 in 32", extensible(32, 24, pcm), pcm, PA_SAMPLE_S24_32LE},
      {"extensible, too short", extensible(32, 32, flt, 20), GUID_NULL, PA_SAMPLE_INVALID},
      {"extensible, unknown subtype", extensible(16, 16, GUID_NULL), GUID_NULL, PA_SAMPLE_INVALID},
      {"another tag", plain(0x55, 16, pcm), GUID_NULL, PA_SAMPLE_INVALID},
  };
  // The 8 spare bytes leave room for the whole structure at offset 7, the largest used.
  alignas(8) unsigned char a[sizeof(WAVEFORMATEXTENSIBLE) + 8];
  alignas(8) unsigned char b[sizeof(WAVEFORMATEXTENSIBLE) + 8];
  for (const auto& c : cases) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(std::string(c.what) + " at offset " + std::to_string(offset));
      std::memcpy(a + offset, &c.f, sizeof c.f);
      // The second copy runs the other way (offset 0 pairs with 7, 3 with 4), so the two are never
      // aligned alike.
      std::memcpy(b + 7 - offset, &c.f, sizeof c.f);
      const auto& here = *reinterpret_cast<const WAVEFORMATEX*>(a + offset);
      const auto& there = *reinterpret_cast<const WAVEFORMATEX*>(b + 7 - offset);
      EXPECT_TRUE(korvane::audio::sampleSubtypeOf(here) == c.subtype);
      EXPECT_EQ(korvane::audio::pulse::sampleFormatOf(here), c.sample);
      // Equality must hold for the formats without a valid sample format too.
      EXPECT_TRUE(korvane::audio::pulse::sameFormat(here, there));
    }
  }
}

}  // namespace
