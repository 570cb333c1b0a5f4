#include "relay/wav_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "audio-common/audio_bounds.h"

namespace korvane::relay {

namespace {

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT in its file byte order.
constexpr unsigned char kFloatSubFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr std::uint64_t kMaxSize32 = 0xFFFFFFFFull;

// Samples of a checked format (see WavReader::open) to floats.
void convertSamples(std::uint32_t formatTag, std::uint32_t bits, const unsigned char* data,
                    float* dst, std::size_t count) {
  if (formatTag == 1) {
    switch (bits) {
      case 8:
        for (std::size_t i = 0; i < count; ++i)
          dst[i] = (static_cast<int>(data[i]) - 128) * 0.0078125f;
        return;
      case 16:
        for (std::size_t i = 0; i < count; ++i) {
          dst[i] =
              static_cast<float>(static_cast<std::int16_t>(le16(data + 2 * i))) * (1.0f / 32768.0f);
        }
        return;
      case 24:
        for (std::size_t i = 0; i < count; ++i) {
          const unsigned char* p = data + 3 * i;
          std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
          if (v & 0x800000) v -= 0x1000000;
          dst[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
        }
        return;
      default:  // 32
        for (std::size_t i = 0; i < count; ++i) {
          const auto v = static_cast<std::int32_t>(le32(data + 4 * i));
          dst[i] = static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
        }
        return;
    }
  }
  if (bits == 32) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = le32(data + 4 * i);
      std::memcpy(&dst[i], &v, 4);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t v =
        le32(data + 8 * i) | (static_cast<std::uint64_t>(le32(data + 8 * i + 4)) << 32);
    double d;
    std::memcpy(&d, &v, 8);
    // Held within the chain's bound first: a double beyond the float range has no float value.
    const double bound = audio::kMaxSampleMagnitude;
    if (std::isfinite(d)) d = std::clamp(d, -bound, bound);
    dst[i] = static_cast<float>(d);
  }
}

bool readAt(std::ifstream& file, std::uint64_t pos, unsigned char* dst, std::size_t n) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(pos));
  file.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n));
  return file.gcount() == static_cast<std::streamsize>(n);
}

}  // namespace

bool WavReader::open(const std::string& path, std::string* error) {
  path_ = path;
  sampleRate_ = channels_ = 0;
  formatTag_ = bits_ = 0;
  frames_ = done_ = 0;
  if (file_.is_open()) file_.close();
  file_.clear();

  std::error_code ec;
  const std::filesystem::file_status type = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(type)) return fail(error, "cannot open " + path);
  // A FIFO or a device would block the open or the reads for as long as no one writes to it.
  if (std::filesystem::exists(type) && !std::filesystem::is_regular_file(type))
    return fail(error, "not a regular file: " + path);
  file_.open(path, std::ios::binary);
  if (!file_) return fail(error, "cannot open " + path);
  file_.seekg(0, std::ios::end);
  const std::streamoff end = file_.tellg();
  if (!file_ || end < 0) return fail(error, "cannot open " + path);
  const auto size = static_cast<std::uint64_t>(end);

  unsigned char riffHead[12];
  if (size < 12) return fail(error, "not a RIFF/WAVE file: " + path);
  if (!readAt(file_, 0, riffHead, sizeof riffHead)) return fail(error, "cannot open " + path);
  if (std::memcmp(riffHead, "RIFF", 4) != 0 || std::memcmp(riffHead + 8, "WAVE", 4) != 0) {
    return fail(error, "not a RIFF/WAVE file: " + path);
  }

  std::uint32_t formatTag = 0, channels = 0, sampleRate = 0, bits = 0;
  bool haveData = false;
  std::uint64_t dataStart = 0, dataSize = 0;
  if (size >= 20) {
    // 64-bit positions: a 32-bit chunk size added to the position cannot wrap.
    std::uint64_t pos = 12;
    while (pos + 8 <= size) {
      unsigned char head[8];
      if (!readAt(file_, pos, head, sizeof head)) return fail(error, "cannot open " + path);
      const std::uint64_t declared = le32(head + 4);
      const std::uint64_t usable = std::min(declared, size - pos - 8);
      if (std::memcmp(head, "fmt ", 4) == 0 && usable >= 16) {
        unsigned char body[40];
        if (!readAt(file_, pos + 8, body,
                    static_cast<std::size_t>(std::min<std::uint64_t>(usable, sizeof body)))) {
          return fail(error, "cannot open " + path);
        }
        formatTag = le16(body);
        channels = le16(body + 2);
        sampleRate = le32(body + 4);
        bits = le16(body + 14);
        if (formatTag == 0xFFFE && usable >= 40) formatTag = le16(body + 24);
      } else if (std::memcmp(head, "data", 4) == 0) {
        haveData = true;
        dataStart = pos + 8;
        dataSize = usable;
      }
      pos += 8 + usable + (usable & 1);
    }
  }
  if (channels == 0 || sampleRate == 0 || !haveData)
    return fail(error, "missing fmt/data chunk: " + path);
  // Buffers are sized per frame from the channel count: it is bounded before anything uses it.
  if (channels > static_cast<std::uint32_t>(kMaxWavChannels))
    return fail(error, "unsupported channel count " + std::to_string(channels) + " (at most " +
                           std::to_string(kMaxWavChannels) + "): " + path);
  if (sampleRate < static_cast<std::uint32_t>(kMinWavSampleRate) ||
      sampleRate > static_cast<std::uint32_t>(kMaxWavSampleRate)) {
    return fail(error, "unsupported sample rate " + std::to_string(sampleRate) + " Hz: " + path);
  }
  if (bits < 8) return fail(error, "bad bit depth");

  const std::uint64_t bytesPerSample = bits / 8;
  std::uint64_t count = dataSize / bytesPerSample;
  count -= count % channels;
  if (count > 0) {
    if (formatTag == 1) {
      if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail(error, "unsupported PCM bit depth");
    } else if (formatTag == 3) {
      if (bits != 32 && bits != 64) return fail(error, "unsupported float bit depth");
    } else {
      return fail(error, "unsupported WAV format tag " + std::to_string(formatTag));
    }
  }
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(dataStart));
  if (!file_) return fail(error, "cannot open " + path);
  sampleRate_ = static_cast<std::int32_t>(sampleRate);
  channels_ = static_cast<std::int32_t>(channels);
  formatTag_ = formatTag;
  bits_ = bits;
  frames_ = count / channels;
  return true;
}

bool WavReader::read(float* dst, std::size_t maxFrames, std::size_t& got, std::string* error) {
  got = 0;
  const std::uint64_t left = frames_ - done_;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(maxFrames, left));
  if (n == 0) return true;
  const std::size_t count = n * static_cast<std::size_t>(channels_);
  const std::size_t bytes = count * (bits_ / 8);
  if constexpr (std::endian::native == std::endian::little) {
    if (formatTag_ == 3 && bits_ == 32) {
      // Floats as they lie in the file: straight into place.
      file_.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(bytes));
      if (file_.gcount() != static_cast<std::streamsize>(bytes))
        return fail(error, "cannot open " + path_);
      audio::boundSamples(dst, count);
      done_ += n;
      got = n;
      return true;
    }
  }
  raw_.resize(bytes);
  file_.read(reinterpret_cast<char*>(raw_.data()), static_cast<std::streamsize>(bytes));
  if (file_.gcount() != static_cast<std::streamsize>(bytes))
    return fail(error, "cannot open " + path_);
  convertSamples(formatTag_, bits_, raw_.data(), dst, count);
  if (formatTag_ == 3) audio::boundSamples(dst, count);
  done_ += n;
  got = n;
  return true;
}

bool WavReader::readAll(std::vector<float>& samples, std::string* error) {
  const auto channels = static_cast<std::size_t>(channels_);
  const auto frames = static_cast<std::size_t>(frames_ - done_);
  samples.assign(frames * channels, 0.0f);
  // In pieces, so that a conversion needs only a small buffer of raw bytes.
  constexpr std::size_t kPieceFrames = 16384;
  std::size_t at = 0, got = 0;
  while (at < frames) {
    if (!read(samples.data() + at * channels, kPieceFrames, got, error)) return false;
    if (got == 0) return fail(error, "cannot open " + path_);
    at += got;
  }
  return true;
}

bool readWav(const std::string& path, WavData& out, std::string* error) {
  WavReader reader;
  if (!reader.open(path, error)) return false;
  out.sampleRate = reader.sampleRate();
  out.channels = reader.channels();
  return reader.readAll(out.samples, error);
}

bool writeWav(const std::string& path, const WavData& data, std::string* error) {
  // Refused before the file is touched: a header that cannot describe the data.
  if (data.channels <= 0 || data.channels > 0xFFFF || data.sampleRate < kMinWavSampleRate ||
      data.sampleRate > kMaxWavSampleRate) {
    return fail(error, "cannot write " + std::to_string(data.channels) + " channels at " +
                           std::to_string(data.sampleRate) + " Hz: " + path);
  }
  const std::uint64_t dataBytes = static_cast<std::uint64_t>(data.samples.size()) * 4;
  const bool extensible = data.channels > 2;
  const std::uint64_t headerRest = extensible ? 60 : 36;
  if (dataBytes + headerRest > kMaxSize32)
    return fail(error, "too much audio for a WAV file: " + path);

  const auto channels = static_cast<std::uint32_t>(data.channels);
  const auto rate = static_cast<std::uint32_t>(data.sampleRate);
  std::string header;
  header += "RIFF";
  put32(header, static_cast<std::uint32_t>(headerRest + dataBytes));
  header += "WAVEfmt ";
  put32(header, extensible ? 40 : 16);
  put16(header, extensible ? 0xFFFE : 3);
  put16(header, channels);
  put32(header, rate);
  put32(header, rate * channels * 4);
  put16(header, channels * 4);
  put16(header, 32);
  if (extensible) {
    put16(header, 22);
    put16(header, 32);
    put32(header, channels == 8 ? 0x63F : 0);
    header.append(reinterpret_cast<const char*>(kFloatSubFormat), sizeof kFloatSubFormat);
  }
  header += "data";
  put32(header, static_cast<std::uint32_t>(dataBytes));

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return fail(error, "cannot create " + path);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
  // Samples as they lie in memory (little-endian floats on every supported machine).
  file.write(reinterpret_cast<const char*>(data.samples.data()),
             static_cast<std::streamsize>(dataBytes));
  file.close();
  if (file.fail()) return fail(error, "cannot write " + path);
  return true;
}

std::string wavHeader(std::int32_t sampleRate, std::int32_t channels, std::uint64_t frames) {
  // The data size stops where the RIFF size (36 more) would no longer fit in 32 bits.
  constexpr std::uint64_t kMaxData = kMaxSize32 - 36;
  const std::uint64_t ch = channels > 0 ? static_cast<std::uint64_t>(channels) : 0;
  std::uint64_t dataBytes = kMaxData;
  if (ch == 0 || frames <= kMaxData / (ch * 4)) dataBytes = std::min(frames * ch * 4, kMaxData);
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  const auto channels32 = static_cast<std::uint32_t>(ch);
  std::string header;
  header += "RIFF";
  put32(header, static_cast<std::uint32_t>(dataBytes + 36));
  header += "WAVEfmt ";
  put32(header, 16);
  put16(header, 3);
  put16(header, channels32 & 0xFFFF);
  put32(header, rate);
  put32(header, rate * channels32 * 4);
  put16(header, (channels32 * 4) & 0xFFFF);
  put16(header, 32);
  header += "data";
  put32(header, static_cast<std::uint32_t>(dataBytes));
  return header;
}

void writeWavHeader(std::ostream& file, std::int32_t sampleRate, std::int32_t channels,
                    std::uint64_t frames) {
  const std::string header = wavHeader(sampleRate, channels, frames);
  file.seekp(0);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
}

}  // namespace korvane::relay
