// Signals, sample conversion and WAV reading of the simulated world.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

#include "platform/audio/sim_internal.h"

namespace korvane::audio::sim {

const char* sampleName(Sample sample) {
  switch (sample) {
    case Sample::Float32:
      return "float32";
    case Sample::Pcm16:
      return "pcm16";
    case Sample::Pcm24:
      return "pcm24";
    case Sample::Pcm24In32:
      return "pcm24in32";
    case Sample::Pcm32:
      return "pcm32";
    case Sample::Float64:
      return "float64";
    case Sample::Other:
      break;
  }
  return "other";
}

// Classifies by subtype, container size and valid bits together: PCM in 32 bits with 24 valid is
// Pcm24In32, while 20 valid bits match no case and give Other. The converters rely on this result
// for their sample stride.
Sample sampleOf(const WAVEFORMATEX& format) {
  const GUID subtype = sampleSubtypeOf(format);
  const bool isFloat = subtype == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  const bool isPcm = subtype == KSDATAFORMAT_SUBTYPE_PCM;
  unsigned valid = format.wBitsPerSample;
  // The extension may be read only when cbSize covers its 22 bytes. A valid-bit count of zero
  // falls back to the container size.
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    if (ext.Samples.wValidBitsPerSample != 0) valid = ext.Samples.wValidBitsPerSample;
  }
  // Accepts only tightly packed frames: two channels of 24 bits need a block of exactly 6 bytes.
  // Zero channels are refused here, so callers may divide by the channel count of an accepted
  // format.
  if (format.nChannels == 0 || format.nBlockAlign != format.nChannels * format.wBitsPerSample / 8)
    return Sample::Other;
  if (isFloat && format.wBitsPerSample == 32) return Sample::Float32;
  if (isFloat && format.wBitsPerSample == 64) return Sample::Float64;
  if (!isPcm) return Sample::Other;
  if (format.wBitsPerSample == 16 && valid == 16) return Sample::Pcm16;
  if (format.wBitsPerSample == 24 && valid == 24) return Sample::Pcm24;
  if (format.wBitsPerSample == 32 && valid == 24) return Sample::Pcm24In32;
  if (format.wBitsPerSample == 32 && valid == 32) return Sample::Pcm32;
  return Sample::Other;
}

namespace {

float clampUnit(float v) { return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v); }

}  // namespace

// The count is in samples, not frames, so callers multiply by the channels. Float formats keep
// values beyond full scale; integer formats clamp them first, because converting an out-of-range
// float to an integer is undefined.
void floatsToFormat(const float* in, BYTE* out, std::size_t samples, Sample sample) {
  for (std::size_t i = 0; i < samples; ++i) {
    const float v = in[i];
    switch (sample) {
      case Sample::Float32:
        std::memcpy(out + 4 * i, &v, 4);
        break;
      case Sample::Float64: {
        const double d = v;
        std::memcpy(out + 8 * i, &d, 8);
        break;
      }
      case Sample::Pcm16: {
        // The cast truncates toward zero: 0.5 becomes 16383, and -1.0 becomes -32767.
        const auto s = static_cast<std::int16_t>(clampUnit(v) * 32767.0f);
        std::memcpy(out + 2 * i, &s, 2);
        break;
      }
      case Sample::Pcm24: {
        const auto s = static_cast<std::int32_t>(clampUnit(v) * 8388607.0f);
        out[3 * i] = static_cast<BYTE>(s & 0xFF);
        out[3 * i + 1] = static_cast<BYTE>((s >> 8) & 0xFF);
        out[3 * i + 2] = static_cast<BYTE>((s >> 16) & 0xFF);
        break;
      }
      case Sample::Pcm24In32:
      case Sample::Pcm32: {
        // Scaled in double because a float cannot hold 2147483647; it would round up to 2147483648
        // and full scale would overflow. Both formats share the scale since the 24 valid bits sit
        // at the top of the container.
        const auto s = static_cast<std::int32_t>(static_cast<double>(clampUnit(v)) * 2147483647.0);
        std::memcpy(out + 4 * i, &s, 4);
        break;
      }
      case Sample::Other:
        break;
    }
  }
}

void formatToFloats(const BYTE* in, float* out, std::size_t samples, Sample sample) {
  for (std::size_t i = 0; i < samples; ++i) {
    float v = 0.0f;
    switch (sample) {
      case Sample::Float32:
        std::memcpy(&v, in + 4 * i, 4);
        break;
      case Sample::Float64: {
        double d;
        std::memcpy(&d, in + 8 * i, 8);
        v = static_cast<float>(d);
        break;
      }
      case Sample::Pcm16: {
        std::int16_t s;
        std::memcpy(&s, in + 2 * i, 2);
        // Dividing by 32768 maps -32768 to exactly -1.0, and 32767 to just under 1.0.
        v = s / 32768.0f;
        break;
      }
      case Sample::Pcm24: {
        std::int32_t s = in[3 * i] | (in[3 * i + 1] << 8) | (in[3 * i + 2] << 16);
        // Extends the sign of bit 23: the bytes FF FF FF read as 0xFFFFFF and become -1.
        if (s & 0x800000) s -= 0x1000000;
        v = s / 8388608.0f;
        break;
      }
      case Sample::Pcm24In32:
      case Sample::Pcm32: {
        std::int32_t s;
        std::memcpy(&s, in + 4 * i, 4);
        v = static_cast<float>(s / 2147483648.0);
        break;
      }
      case Sample::Other:
        break;
    }
    out[i] = v;
  }
}

// Adds to what out already holds, so several signals can be mixed into one buffer. The position
// carries over between calls, which lets consecutive blocks join without a break.
void Signal::add(float* out, std::size_t count, int channels, double rate) {
  switch (setup_.kind) {
    case SignalSetup::None:
    case SignalSetup::Silence:
      break;
    case SignalSetup::Sine: {
      // Phase advance per frame: 1000 Hz at a rate of 48000 completes a cycle every 48 frames.
      const double step = 2.0 * std::numbers::pi * setup_.frequency / rate;
      for (std::size_t i = 0; i < count; ++i) {
        const auto v =
            static_cast<float>(setup_.amplitude * std::sin(step * static_cast<double>(frame_ + i)));
        for (int c = 0; c < channels; ++c) out[i * channels + c] += v;
      }
      break;
    }
    case SignalSetup::Pink: {
      for (std::size_t i = 0; i < count; ++i) {
        // RMS about 0.36 x amplitude, peaks about 1.5 x.
        const auto v = static_cast<float>(setup_.amplitude * pink_.next() * 0.2);
        for (int c = 0; c < channels; ++c) out[i * channels + c] += v;
      }
      break;
    }
    case SignalSetup::Wav: {
      const std::vector<float>& data = *setup_.wav;
      const std::size_t frames = data.size() / static_cast<std::size_t>(setup_.wavChannels);
      // An empty WAV would leave no frame to index and make the wrap below divide by zero.
      if (frames == 0) break;
      // WAV frames per output frame: 24000 Hz played at 48000 gives 0.5, so each frame is used
      // twice. The index is truncated, with no interpolation.
      const double step = setup_.wavRate / rate;
      for (std::size_t i = 0; i < count; ++i) {
        auto index = static_cast<std::size_t>(wavPosition_);
        if (index >= frames) {
          // Without looping, the rest of the block gets nothing added, and the position stays past
          // the end so later calls add nothing either.
          if (!setup_.loop) break;
          // The remainder keeps the fraction: position 100.5 in a 100-frame file wraps to 0.5.
          wavPosition_ = std::fmod(wavPosition_, static_cast<double>(frames));
          index = static_cast<std::size_t>(wavPosition_);
        }
        for (int c = 0; c < channels; ++c) {
          // Output channels beyond the file's repeat its last one, so a mono file reaches both
          // sides of a stereo stream.
          const int from = c < setup_.wavChannels ? c : setup_.wavChannels - 1;
          out[i * channels + c] +=
              static_cast<float>(setup_.amplitude) *
              data[index * setup_.wavChannels + static_cast<std::size_t>(from)];
        }
        wavPosition_ += step;
      }
      break;
    }
  }
  frame_ += count;
}

void Signal::skip(std::size_t count, double rate) {
  if (setup_.kind == SignalSetup::Pink) {
    // Keep the noise sequence the same whether or not frames were taken.
    std::vector<float> scratch(count);
    // One channel is enough, as add draws one noise value per frame whatever the channel count. It
    // also advances frame_, hence the return before the increment below.
    add(scratch.data(), count, 1, rate);
    return;
  }
  frame_ += count;
  if (setup_.kind == SignalSetup::Wav)
    wavPosition_ += static_cast<double>(count) * setup_.wavRate / rate;
}

namespace {

std::uint32_t le32(const unsigned char* p) {
  // The top byte is widened to unsigned first, since shifting 128 or more by 24 would not fit a
  // signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// Loads the whole file and walks its chunks. The setup is changed only on success, and then only
// its samples, channel count and rate.
bool readWavSignal(const std::string& path, SignalSetup& setup, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open WAV file \"" + path + "\"";
    return false;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    error = "\"" + path + "\" is not a WAV file";
    return false;
  }
  WAVEFORMATEXTENSIBLE format{};
  bool haveFormat = false;
  const unsigned char* data = nullptr;
  std::size_t dataSize = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = le32(&bytes[at + 4]);
    const std::size_t body = at + 8;
    const std::size_t available = bytes.size() - body;
    // A chunk that claims more than the file holds is cut to what is there, so a truncated
    // recording still loads.
    const std::size_t take = size < available ? size : available;
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && take >= 16) {
      std::memcpy(&format, &bytes[body], take < sizeof format ? take : sizeof format);
      // cbSize fills bytes 16 and 17 of the chunk; a shorter one does not hold it whole, and zero
      // keeps sampleOf away from the extension.
      if (take < 18) format.Format.cbSize = 0;
      haveFormat = true;
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      data = &bytes[body];
      dataSize = take;
    }
    // Chunks start on even offsets: a body of 5 bytes is followed by one pad byte.
    at = body + take + (take & 1);
  }
  if (!haveFormat || !data) {
    error = "\"" + path + "\" has no format or no data";
    return false;
  }
  const Sample sample = sampleOf(format.Format);
  // This check also makes the divisions below valid, as an accepted format has at least one
  // channel and 16 bits or more a sample.
  if (sample == Sample::Other || format.Format.nSamplesPerSec == 0) {
    error = "\"" + path + "\" has a sample format the world cannot read";
    return false;
  }
  const std::size_t samples = dataSize / (format.Format.wBitsPerSample / 8);
  // Drops a trailing partial frame: 7 stereo samples leave 6. Data shorter than one frame gives an
  // empty signal, not an error.
  auto floats = std::make_shared<std::vector<float>>(samples - samples % format.Format.nChannels);
  formatToFloats(data, floats->data(), floats->size(), sample);
  setup.wav = floats;
  setup.wavChannels = format.Format.nChannels;
  setup.wavRate = format.Format.nSamplesPerSec;
  return true;
}

}  // namespace korvane::audio::sim
