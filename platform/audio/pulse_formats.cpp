/*
 * Translates between Windows wave formats and PulseAudio's sample specs and channel maps, and
 * turns server error codes into result codes. The functions are stateless and work on their
 * arguments alone. sampleFormatOf decides what a stream can carry, and sameFormat builds on it;
 * mixFormatOf goes the other way, from a device's spec to a wave format.
 */
#include "platform/audio/pulse_formats.h"

namespace korvane::audio::pulse {

// For calls that have already failed: PA_OK has no case of its own and would come out as E_FAIL. A
// vanished device or killed stream is kept apart from a lost server, so a caller can tell whether
// to pick another device or reconnect.
HRESULT resultFromPulseError(int err) {
  switch (err) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return AUDCLNT_E_DEVICE_INVALIDATED;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    case PA_ERR_NOTSUPPORTED:
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    case PA_ERR_INVALID:
      return E_INVALIDARG;
    default:
      return E_FAIL;
  }
}

// The sample format of a wave format that a stream can carry, or PA_SAMPLE_INVALID.
pa_sample_format_t sampleFormatOf(const WAVEFORMATEX& f) {
  const GUID subtype = sampleSubtypeOf(f);
  const bool isFloat = subtype == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  const bool isPcm = subtype == KSDATAFORMAT_SUBTYPE_PCM;
  unsigned valid = f.wBitsPerSample;
  // The extended fields exist only if cbSize covers their 22 bytes; without this check the cast
  // would read past a plain WAVEFORMATEX. A valid-bits value of 0 keeps the container size.
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
    const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
    if (x.Samples.wValidBitsPerSample) valid = x.Samples.wValidBitsPerSample;
  }
  if (isFloat && f.wBitsPerSample == 32) return PA_SAMPLE_FLOAT32LE;
  if (isPcm) {
    if (f.wBitsPerSample == 16) return PA_SAMPLE_S16LE;
    if (f.wBitsPerSample == 24) return PA_SAMPLE_S24LE;
    // Valid bits matter only in this container: 24 picks the packed-in-32 format, while any other
    // value, 20 for instance, is carried as full 32-bit.
    if (f.wBitsPerSample == 32) return valid == 24 ? PA_SAMPLE_S24_32LE : PA_SAMPLE_S32LE;
  }
  return PA_SAMPLE_INVALID;
}

// The mix format of a device: its own sample format where a stream can carry it, else float.
WAVEFORMATEXTENSIBLE mixFormatOf(const DeviceEntry& d) {
  WAVEFORMATEXTENSIBLE x{};
  // formatBits gives 0 for a format that can't be carried; the float fallback keeps the container
  // size, and so the block align, from being 0.
  pa_sample_format_t fmt = formatBits(d.spec.format) ? d.spec.format : PA_SAMPLE_FLOAT32LE;
  unsigned container = formatBits(fmt);
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.Format.nChannels = d.spec.channels;
  x.Format.nSamplesPerSec = d.spec.rate;
  x.Format.wBitsPerSample = static_cast<WORD>(container);
  // Stereo 16-bit at 48000 Hz gives 2 * 16 / 8 = 4 bytes a frame, and 4 * 48000 = 192000 bytes a
  // second below.
  x.Format.nBlockAlign = static_cast<WORD>(d.spec.channels * container / 8);
  x.Format.nAvgBytesPerSec = x.Format.nBlockAlign * d.spec.rate;
  x.Format.cbSize = 22;
  x.Samples.wValidBitsPerSample = static_cast<WORD>(fmt == PA_SAMPLE_S24_32LE ? 24 : container);
  x.dwChannelMask = channelMask(d.map);
  x.SubFormat =
      fmt == PA_SAMPLE_FLOAT32LE ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

// Compares the carried sample format, not the headers, so a plain and an extensible description of
// the same samples can match. Speaker masks are not compared.
bool sameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return sampleFormatOf(a) == sampleFormatOf(b) && a.nChannels == b.nChannels &&
         a.nSamplesPerSec == b.nSamplesPerSec;
}

// The channel map for a stream of the given format: from its mask when the mask names every
// channel, else the server's default order.
pa_channel_map channelMapOf(const WAVEFORMATEX& f) {
  pa_channel_map map;
  pa_channel_map_init_extend(&map, f.nChannels, PA_CHANNEL_MAP_DEFAULT);
  if (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE || f.cbSize < 22) return map;
  DWORD mask = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).dwChannelMask;
  // Indexed by mask bit, so the order must follow the speaker bits from front left (bit 0) to top
  // rear right (bit 17).
  static const pa_channel_position_t positions[] = {PA_CHANNEL_POSITION_FRONT_LEFT,
                                                    PA_CHANNEL_POSITION_FRONT_RIGHT,
                                                    PA_CHANNEL_POSITION_FRONT_CENTER,
                                                    PA_CHANNEL_POSITION_LFE,
                                                    PA_CHANNEL_POSITION_REAR_LEFT,
                                                    PA_CHANNEL_POSITION_REAR_RIGHT,
                                                    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
                                                    PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
                                                    PA_CHANNEL_POSITION_REAR_CENTER,
                                                    PA_CHANNEL_POSITION_SIDE_LEFT,
                                                    PA_CHANNEL_POSITION_SIDE_RIGHT,
                                                    PA_CHANNEL_POSITION_TOP_CENTER,
                                                    PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
                                                    PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
                                                    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,
                                                    PA_CHANNEL_POSITION_TOP_REAR_LEFT,
                                                    PA_CHANNEL_POSITION_TOP_REAR_CENTER,
                                                    PA_CHANNEL_POSITION_TOP_REAR_RIGHT};
  pa_channel_map m{};
  // Channels are taken in ascending bit order, as wave data is interleaved. Mask 0x60F with 6
  // channels sets bits 0 to 3, 9 and 10: front left, front right, center, LFE, side left, side
  // right. Surplus bits are dropped once every channel has a position.
  for (unsigned bit = 0; bit < 18 && m.channels < f.nChannels; ++bit)
    if (mask & (1u << bit)) m.map[m.channels++] = positions[bit];
  // A mask with too few bits, such as 0x3F for 8 channels, stops at 6 and falls through to the
  // default map.
  if (m.channels == f.nChannels && f.nChannels > 0) {
    // A lone center speaker (mask 0x4) becomes PulseAudio's mono position, which is mixed to all
    // speakers instead of being tied to the center one.
    if (m.channels == 1 && m.map[0] == PA_CHANNEL_POSITION_FRONT_CENTER)
      m.map[0] = PA_CHANNEL_POSITION_MONO;
    return m;
  }
  return map;
}

}  // namespace korvane::audio::pulse
