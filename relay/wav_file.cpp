#include "relay/wav_file.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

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

bool readWholeFile(const std::string& path, std::vector<unsigned char>& bytes) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // Room for the whole file up front when its size is known; the reads then append with memcpy.
  const std::uintmax_t known = std::filesystem::file_size(path, ec);
  if (!ec) bytes.reserve(static_cast<std::size_t>(known));
  char chunk[65536];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    const std::size_t n = static_cast<std::size_t>(file.gcount());
    const std::size_t old = bytes.size();
    bytes.resize(old + n);
    std::memcpy(bytes.data() + old, chunk, n);
  }
  return !file.bad();
}

}  // namespace

bool readWav(const std::string& path, WavData& out, std::string* error) {
  std::vector<unsigned char> bytes;
  if (!readWholeFile(path, bytes)) return fail(error, "cannot open " + path);
  const std::uint64_t size = bytes.size();
  const unsigned char* b = bytes.data();
  if (size < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
    return fail(error, "not a RIFF/WAVE file: " + path);
  }

  std::uint32_t formatTag = 0, channels = 0, sampleRate = 0, bits = 0;
  bool haveData = false;
  std::uint64_t dataStart = 0, dataSize = 0;
  if (size >= 20) {
    // 64-bit positions: a 32-bit chunk size added to the position cannot wrap.
    std::uint64_t pos = 12;
    while (pos + 8 <= size) {
      const unsigned char* head = b + pos;
      const std::uint64_t declared = le32(head + 4);
      const std::uint64_t usable = std::min(declared, size - pos - 8);
      const unsigned char* body = head + 8;
      if (std::memcmp(head, "fmt ", 4) == 0 && usable >= 16) {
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
  if (channels == 0 || sampleRate == 0 || !haveData) return fail(error, "missing fmt/data chunk: " + path);
  if (sampleRate < static_cast<std::uint32_t>(kMinWavSampleRate) ||
      sampleRate > static_cast<std::uint32_t>(kMaxWavSampleRate)) {
    return fail(error, "unsupported sample rate " + std::to_string(sampleRate) + " Hz: " + path);
  }
  if (bits < 8) return fail(error, "bad bit depth");

  const std::uint64_t bytesPerSample = bits / 8;
  std::uint64_t count = dataSize / bytesPerSample;
  count -= count % channels;
  out.sampleRate = static_cast<std::int32_t>(sampleRate);
  out.channels = static_cast<std::int32_t>(channels);
  out.samples.assign(count, 0.0f);
  if (count == 0) return true;

  const unsigned char* data = b + dataStart;
  float* dst = out.samples.data();
  if (formatTag == 1) {
    switch (bits) {
      case 8:
        for (std::uint64_t i = 0; i < count; ++i) dst[i] = (static_cast<int>(data[i]) - 128) * 0.0078125f;
        return true;
      case 16:
        for (std::uint64_t i = 0; i < count; ++i) {
          dst[i] = static_cast<float>(static_cast<std::int16_t>(le16(data + 2 * i))) * (1.0f / 32768.0f);
        }
        return true;
      case 24:
        for (std::uint64_t i = 0; i < count; ++i) {
          const unsigned char* p = data + 3 * i;
          std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
          if (v & 0x800000) v -= 0x1000000;
          dst[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
        }
        return true;
      case 32:
        for (std::uint64_t i = 0; i < count; ++i) {
          const auto v = static_cast<std::int32_t>(le32(data + 4 * i));
          dst[i] = static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
        }
        return true;
      default:
        return fail(error, "unsupported PCM bit depth");
    }
  }
  if (formatTag == 3) {
    if (bits == 32) {
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t v = le32(data + 4 * i);
        std::memcpy(&dst[i], &v, 4);
      }
      return true;
    }
    if (bits == 64) {
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t v = le32(data + 8 * i) | (static_cast<std::uint64_t>(le32(data + 8 * i + 4)) << 32);
        double d;
        std::memcpy(&d, &v, 8);
        dst[i] = static_cast<float>(d);
      }
      return true;
    }
    return fail(error, "unsupported float bit depth");
  }
  return fail(error, "unsupported WAV format tag " + std::to_string(formatTag));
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
  if (dataBytes + headerRest > kMaxSize32) return fail(error, "too much audio for a WAV file: " + path);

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
  file.write(reinterpret_cast<const char*>(data.samples.data()), static_cast<std::streamsize>(dataBytes));
  file.close();
  if (file.fail()) return fail(error, "cannot write " + path);
  return true;
}

void writeWavHeader(std::ostream& file, std::int32_t sampleRate, std::int32_t channels, std::uint64_t frames) {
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
  file.seekp(0);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
}
