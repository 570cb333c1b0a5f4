/*
 * Checks how describeFormat reads a wave format header and which names sample types and speaker
 * indices get. A builder fills one header per table row; each row also holds the expected sample
 * type and channel mask. The loop copies every header into a raw buffer at shifting offsets and
 * compares the whole result with the row.
 */
#include "relay/stream_format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvane::relay {

namespace {

// Block size and byte rate follow from channels and bits: 6 channels of 32 bits give 24 bytes a
// frame and 1,152,000 bytes a second. The extension fields are filled for plain tags too, so a row
// can plant values there that the reader has to ignore.
WAVEFORMATEXTENSIBLE format(WORD tag, WORD bits, WORD valid, const GUID& sub, DWORD mask,
                            WORD channels = 2) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = tag;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = 48000;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.nAvgBytesPerSec = 48000u * f.Format.nBlockAlign;
  f.Format.cbSize = tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
  f.Samples.wValidBitsPerSample = valid;
  f.dwChannelMask = mask;
  f.SubFormat = sub;
  return f;
}

TEST(DescribeFormat, TagAndSubFormatDecideTheSampleType) {
  const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
  const GUID flt = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  struct Case {
    WAVEFORMATEXTENSIBLE f;
    SampleType type;
    std::uint32_t mask;
  };
  // Plain tags expect mask 0 even where the header carries 0x3, while extensible rows keep their
  // mask even if the sample type is unsupported.
  const Case cases[] = {
      {format(WAVE_FORMAT_IEEE_FLOAT, 32, 0, GUID_NULL, 0x3), SampleType::Float32, 0},
      {format(WAVE_FORMAT_PCM, 16, 0, GUID_NULL, 0x3), SampleType::Int16, 0},
      {format(WAVE_FORMAT_PCM, 24, 0, GUID_NULL, 0), SampleType::Int24, 0},
      {format(WAVE_FORMAT_PCM, 32, 0, GUID_NULL, 0), SampleType::Int32, 0},
      {format(WAVE_FORMAT_PCM, 32, 0, flt, 0), SampleType::Int32,
       0},  // plain tag: sub-format unread
      {format(WAVE_FORMAT_PCM, 8, 0, GUID_NULL, 0), SampleType::Unsupported, 0},
      {format(WAVE_FORMAT_EXTENSIBLE, 32, 24, pcm, 0x3F, 6), SampleType::Int32, 0x3F},  // 24 in 32
      {format(WAVE_FORMAT_EXTENSIBLE, 24, 24, pcm, 0x3), SampleType::Int24, 0x3},
      {format(WAVE_FORMAT_EXTENSIBLE, 32, 32, flt, 0x63F, 8), SampleType::Float32, 0x63F},
      {format(WAVE_FORMAT_EXTENSIBLE, 64, 64, flt, 0x3), SampleType::Unsupported, 0x3},
      {format(WAVE_FORMAT_EXTENSIBLE, 16, 16, GUID_NULL, 0x4, 1), SampleType::Unsupported, 0x4},
      {format(WAVE_FORMAT_IEEE_FLOAT, 64, 0, GUID_NULL, 0), SampleType::Unsupported, 0},
  };
  // A format may lie at any address (the structures are packed, and formats arrive in byte
  // buffers): each case is read at every offset of an eight-byte step as well.
  alignas(8) unsigned char buffer[sizeof(WAVEFORMATEXTENSIBLE) + 8];
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      // The eight spare bytes keep the copy at offset 7 inside the buffer.
      std::memcpy(buffer + offset, &c.f, sizeof c.f);
      const StreamFormat s =
          describeFormat(*reinterpret_cast<const WAVEFORMATEX*>(buffer + offset));
      EXPECT_EQ(s.sampleType, c.type) << "tag " << c.f.Format.wFormatTag << " bits "
                                      << c.f.Format.wBitsPerSample << " at offset " << offset;
      EXPECT_EQ(s.mask, c.mask);
      EXPECT_EQ(s.rate, 48000u);
      EXPECT_EQ(s.channels, c.f.Format.nChannels);
      // This is the container size, not the valid bits: the 24 in 32 row expects 32.
      EXPECT_EQ(s.bits, c.f.Format.wBitsPerSample);
      EXPECT_EQ(s.blockAlign, c.f.Format.nBlockAlign);
    }
  }
}

TEST(FormatNames, SampleTypesAndSpeakers) {
  EXPECT_STREQ(sampleTypeName(SampleType::Float32), "float32");
  EXPECT_STREQ(sampleTypeName(SampleType::Int16), "int16");
  EXPECT_STREQ(sampleTypeName(SampleType::Int24), "int24");
  EXPECT_STREQ(sampleTypeName(SampleType::Int32), "int32");
  EXPECT_STREQ(sampleTypeName(SampleType::Unsupported), "unsupported");
  EXPECT_STREQ(sampleTypeName(static_cast<SampleType>(9)), "unsupported");
  const char* names[] = {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(speakerName(i), names[i]);
  // Indices just outside 0 to 7 must give a placeholder, not read beyond the names.
  EXPECT_STREQ(speakerName(-1), "?");
  EXPECT_STREQ(speakerName(8), "?");
}

}  // namespace

}  // namespace korvane::relay
