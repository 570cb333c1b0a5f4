/*
 * Builds WAV files byte by byte, reads them with readWav, and checks what writeWav and
 * writeWavHeader produce against the same byte builders. The builders nest: u16 and u32 make
 * fields, fmtBody and extensibleBody make format bodies, chunk wraps a body and riff wraps the
 * chunks. The fixture puts the bytes into a temporary folder, since the reader and writeWav work
 * on paths. Tests of accepted files compare samples, tests of refused ones compare the exact error
 * text, and the truncation test only bounds how many samples may come back.
 */
#include "relay/wav_file.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio-common/audio_bounds.h"
#include "platform/tests/support/temp_dir.h"
#include "relay/tests/support/special_files.h"

namespace korvane::relay {

namespace {

// Little builders for crafted files.
std::string u16(unsigned v) {
  // Low byte first, as RIFF stores numbers, and anything above 16 bits is dropped. With u32, 44100
  // (0xAC44) becomes the bytes 44 AC 00 00.
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string u32(unsigned v) { return u16(v & 0xFFFF) + u16(v >> 16); }
// Left at ~0u, declared stands for the body's real size, and an odd body gets the pad byte that
// RIFF requires. Any other value is written as it is, without padding, which lets a chunk lie
// about its size.
std::string chunk(const std::string& id, const std::string& body, unsigned declared = ~0u) {
  std::string c = id + u32(declared == ~0u ? static_cast<unsigned>(body.size()) : declared) + body;
  if (body.size() % 2 && declared == ~0u) c.push_back('\0');
  return c;
}
// The 16 bytes of a plain format body. Byte rate and frame size are derived: 2 channels of 24 bits
// make 6 bytes a frame. The arithmetic is unsigned, so the absurd rates of the bad-file rows wrap
// around instead of overflowing.
std::string fmtBody(unsigned tag, unsigned channels, unsigned rate, unsigned bits) {
  return u16(tag) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) +
         u16(channels * bits / 8) + u16(bits);
}
// The 16 plain bytes grow to 40: extension size 22, valid bits, a channel mask and a 16-byte
// sub-format whose first two bytes are the real format tag. The explicit length 14 is needed
// because the literal contains zero bytes, at which a string built without it would end. The mask
// is 3 whatever the channel count.
std::string extensibleBody(unsigned subTag, unsigned channels, unsigned rate, unsigned bits) {
  std::string guid =
      u16(subTag) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  return fmtBody(0xFFFE, channels, rate, bits) + u16(22) + u16(bits) + u32(3) + guid;
}
std::string riff(const std::string& chunks) {
  // The size field counts "WAVE" and the chunks but not the 8 bytes before them, so riff("") is 12
  // bytes long and declares 4.
  return "RIFF" + u32(static_cast<unsigned>(4 + chunks.size())) + "WAVE" + chunks;
}

class WavFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir.path() / name).string();
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is handed to a reader.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Writes a file of one fmt chunk and one data chunk and reads it back (a failure is reported).
  WavData readBack(const std::string& name, const std::string& fmt, const std::string& data) {
    const std::string path = write(name + ".wav", riff(chunk("fmt ", fmt) + chunk("data", data)));
    WavData w;
    std::string error;
    // A failed read does not end the test here; w is returned as it stands, so callers check the
    // number of samples before they index them.
    EXPECT_TRUE(readWav(path, w, &error)) << error;
    return w;
  }
  std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  TempDir dir;
};

TEST_F(WavFiles, EveryFormatReadsToTheSameFrames) {
  // Multiples of 1/4 are exact in every format down to 8 bits, so the samples can be compared for
  // equality. 1.0 is absent because signed 16-bit samples, for example, end at 32767/32768.
  const std::vector<double> values = {0.0, 0.5, -0.5, 0.25, -1.0, 0.75};  // 3 stereo frames
  std::string pcm16, pcm24, pcm32, f32, f64, pcm8;
  for (double v : values) {
    // The step through int keeps the two's complement pattern: -0.5 becomes -16384, stored as
    // 0xC000.
    pcm16 += u16(static_cast<unsigned>(static_cast<int>(v * 32768)) & 0xFFFF);
    const int s24 = static_cast<int>(v * 8388608);
    pcm24 += std::string{static_cast<char>(s24 & 0xFF), static_cast<char>((s24 >> 8) & 0xFF),
                         static_cast<char>((s24 >> 16) & 0xFF)};
    // 1.0 would scale to 2147483648, one more than an int holds, hence the subtraction; the values
    // used here never trigger it.
    pcm32 += u32(static_cast<unsigned>(static_cast<int>(v * 2147483648.0 - (v == 1.0))));
    float f = static_cast<float>(v);
    f32.append(reinterpret_cast<const char*>(&f), 4);
    f64.append(reinterpret_cast<const char*>(&v), 8);
    // 8-bit WAV samples are unsigned with silence at 128: -1.0 becomes 0 and 0.5 becomes 192.
    pcm8.push_back(static_cast<char>(static_cast<int>(v * 128) + 128));
  }
  struct Row {
    const char* name;
    std::string fmt, data;
  };
  const Row rows[] = {
      {"pcm8", fmtBody(1, 2, 44100, 8), pcm8},
      {"pcm16", fmtBody(1, 2, 44100, 16), pcm16},
      {"pcm24", fmtBody(1, 2, 44100, 24), pcm24},
      {"pcm32", fmtBody(1, 2, 44100, 32), pcm32},
      {"float32", fmtBody(3, 2, 44100, 32), f32},
      {"float64", fmtBody(3, 2, 44100, 64), f64},
      {"extensible pcm24", extensibleBody(1, 2, 44100, 24), pcm24},
      {"extensible float32", extensibleBody(3, 2, 44100, 32), f32},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const WavData w = readBack(r.name, r.fmt, r.data);
    EXPECT_EQ(w.sampleRate, 44100);
    EXPECT_EQ(w.channels, 2);
    ASSERT_EQ(w.samples.size(), values.size());
    EXPECT_EQ(w.frames(), 3u);
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(w.samples[i], static_cast<float>(values[i])) << i;
  }
}

TEST_F(WavFiles, ExtremeIntegerValues) {
  // The divisor is 2^(bits-1), so the most negative code reads as exactly -1, while the top 8-bit
  // code 255 gives 127/128. The wider formats also show that the sign bit is carried up: the bytes
  // 00 00 80 are -8388608 and not +8388608.
  const std::string fmt8 = fmtBody(1, 1, 8000, 8);
  WavData w;
  ASSERT_TRUE(readWav(
      write("a.wav", riff(chunk("fmt ", fmt8) + chunk("data", std::string("\x00\x80\xFF", 3)))),
      w));
  EXPECT_EQ(w.samples, (std::vector<float>{-1.0f, 0.0f, 127.0f / 128.0f}));
  ASSERT_TRUE(readWav(
      write("b.wav", riff(chunk("fmt ", fmtBody(1, 1, 8000, 16)) + chunk("data", u16(0x8000)))),
      w));
  EXPECT_EQ(w.samples[0], -1.0f);
  ASSERT_TRUE(readWav(write("c.wav", riff(chunk("fmt ", fmtBody(1, 1, 8000, 24)) +
                                          chunk("data", std::string("\x00\x00\x80", 3)))),
                      w));
  EXPECT_EQ(w.samples[0], -1.0f);
  ASSERT_TRUE(readWav(write("d.wav", riff(chunk("fmt ", fmtBody(1, 1, 8000, 32)) +
                                          chunk("data", u32(0x80000000u)))),
                      w));
  EXPECT_EQ(w.samples[0], -1.0f);
}

TEST_F(WavFiles, ChunkLayoutRules) {
  const std::string fmt = chunk("fmt ", fmtBody(1, 2, 48000, 16));
  // Four 16-bit samples, which are two stereo frames of 4 bytes each. Most layouts below must
  // yield exactly these four.
  const std::string frames = u16(1) + u16(2) + u16(3) + u16(4);
  WavData w;
  std::string error;
  // data before fmt, LIST after data
  ASSERT_TRUE(readWav(write("order.wav", riff(chunk("data", frames) + fmt + chunk("LIST", "abc"))),
                      w, &error))
      << error;
  EXPECT_EQ(w.samples.size(), 4u);
  // a data chunk that declares more than the file holds is read to the end
  ASSERT_TRUE(readWav(write("long.wav", riff(fmt + chunk("data", frames, 1000))), w, &error))
      << error;
  EXPECT_EQ(w.samples.size(), 4u);
  // an odd trailing byte and an incomplete last frame are dropped
  ASSERT_TRUE(
      readWav(write("odd.wav", riff(fmt + chunk("data", frames + u16(5) + "x"))), w, &error))
      << error;
  EXPECT_EQ(w.samples.size(), 4u);
  // empty data, or less than a frame, is success with no samples whatever the format
  ASSERT_TRUE(readWav(
      write("empty.wav", riff(chunk("fmt ", fmtBody(77, 2, 48000, 16)) + chunk("data", ""))), w,
      &error));
  EXPECT_TRUE(w.samples.empty());
  ASSERT_TRUE(readWav(
      write("short.wav", riff(chunk("fmt ", fmtBody(3, 2, 48000, 24)) + chunk("data", "abc"))), w,
      &error));
  // A 24-bit stereo frame takes 6 bytes and only 3 are there. Float with 24 bits is no readable
  // format, so success shows that the lack of a whole frame is settled before the format is
  // judged.
  EXPECT_TRUE(w.samples.empty());
  // a later data chunk replaces an earlier one
  ASSERT_TRUE(
      readWav(write("two.wav", riff(fmt + chunk("data", frames) + chunk("data", u16(9) + u16(9)))),
              w, &error));
  // The second chunk's 4 bytes are one stereo frame, hence two samples and not six.
  EXPECT_EQ(w.samples.size(), 2u);
  // a chunk size near 4 GiB does not wrap the walk
  ASSERT_TRUE(readWav(
      write("huge.wav", riff(fmt + chunk("data", frames) + chunk("junk", "zz", 0xFFFFFFFFu))), w,
      &error));
  EXPECT_EQ(w.samples.size(), 4u);
}

TEST_F(WavFiles, BadFilesGiveTheirMessages) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;  // "%" stands for the path
  };
  // One 16-bit stereo frame, enough data for the rows with a bad format not to pass as empty
  // files.
  const std::string frames = u16(1) + u16(2);
  // Several rows sit just short of a limit: 11 bytes is one less than the RIFF head, 19 one less
  // than that head plus a chunk head, and a 14-byte format body lacks the bit depth. The
  // extensible body cut to 24 bytes ends right before its sub-format, so the outer tag 65534 is
  // what gets reported. Where a file has more than one problem, the expected text also fixes which
  // check comes first.
  const Row rows[] = {
      {"eleven", std::string("RIFF\0\0\0\0WAV", 11), "not a RIFF/WAVE file: %"},
      {"rifx", "RIFX" + u32(4) + "WAVE", "not a RIFF/WAVE file: %"},
      {"avi", "RIFF" + u32(4) + "AVI ", "not a RIFF/WAVE file: %"},
      {"head only", riff(""), "missing fmt/data chunk: %"},
      {"nineteen", riff("fmt " + u16(7) + "x"), "missing fmt/data chunk: %"},
      {"fmt 14 bytes",
       riff(chunk("fmt ", fmtBody(1, 2, 48000, 16).substr(0, 14)) + chunk("data", frames)),
       "missing fmt/data chunk: %"},
      {"no data", riff(chunk("fmt ", fmtBody(1, 2, 48000, 16))), "missing fmt/data chunk: %"},
      {"no channels", riff(chunk("fmt ", fmtBody(1, 0, 48000, 16)) + chunk("data", frames)),
       "missing fmt/data chunk: %"},
      {"rate 0", riff(chunk("fmt ", fmtBody(1, 2, 0, 16)) + chunk("data", frames)),
       "missing fmt/data chunk: %"},
      {"rate negative", riff(chunk("fmt ", fmtBody(1, 2, 0x80000000u, 16)) + chunk("data", frames)),
       "unsupported sample rate 2147483648 Hz: %"},
      {"rate 1", riff(chunk("fmt ", fmtBody(1, 2, 1, 16)) + chunk("data", frames)),
       "unsupported sample rate 1 Hz: %"},
      {"bits 4", riff(chunk("fmt ", fmtBody(1, 2, 48000, 4)) + chunk("data", frames)),
       "bad bit depth"},
      {"pcm 12", riff(chunk("fmt ", fmtBody(1, 1, 48000, 12)) + chunk("data", frames)),
       "unsupported PCM bit depth"},
      {"float 16", riff(chunk("fmt ", fmtBody(3, 1, 48000, 16)) + chunk("data", frames)),
       "unsupported float bit depth"},
      {"alaw", riff(chunk("fmt ", fmtBody(6, 1, 8000, 8)) + chunk("data", frames)),
       "unsupported WAV format tag 6"},
      {"short extensible",
       riff(chunk("fmt ", extensibleBody(1, 2, 48000, 16).substr(0, 24)) + chunk("data", frames)),
       "unsupported WAV format tag 65534"},
      // A bare 44-byte header must not have a reader size its buffers for 65535 channels.
      {"65535 channels", riff(chunk("fmt ", fmtBody(3, 65535, 48000, 32)) + chunk("data", "")),
       "unsupported channel count 65535 (at most 64): %"},
      {"65 channels", riff(chunk("fmt ", fmtBody(1, 65, 48000, 16)) + chunk("data", frames)),
       "unsupported channel count 65 (at most 64): %"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = write(std::string(r.name) + ".wav", r.bytes);
    std::string want = r.error;
    // Rows without "%" expect a message that does not name the file, and are compared as they are.
    if (auto p = want.find('%'); p != std::string::npos) want.replace(p, 1, path);
    WavData w;
    std::string error;
    EXPECT_FALSE(readWav(path, w, &error));
    EXPECT_EQ(error, want);
  }
  WavData w;
  std::string error;
  const std::string missing = (dir.path() / "missing.wav").string();
  EXPECT_FALSE(readWav(missing, w, &error));
  EXPECT_EQ(error, "cannot open " + missing);
  // A directory gets the same message as a missing file.
  EXPECT_FALSE(readWav(dir.path().string(), w, &error));
  EXPECT_EQ(error, "cannot open " + dir.path().string());
}

// Float samples that are not finite numbers would poison every filter state after them: they are
// read as silence. Finite values far beyond full scale (up to the largest float, or a double too
// large for a float) are held at the chain's bound; others stay as they are.
TEST_F(WavFiles, NonFiniteFloatSamplesReadAsSilenceAndHugeOnesAtTheBound) {
  const double big = 1e300;
  const float bound = audio::kMaxSampleMagnitude;
  // The last values probe both ends: -3e38 still fits a float but lies beyond the bound, while
  // -1e-40 is a subnormal float that must not be flushed to zero.
  const std::vector<double> values = {NAN, INFINITY, -INFINITY, 0.5, -0.25,
                                      1e5, FLT_MAX,  -3e38,     big, -1e-40};
  const std::vector<float> want = {0.0f, 0.0f,  0.0f,   0.5f,  -0.25f,
                                   1e5f, bound, -bound, bound, -1e-40f};
  std::string f32, f64;
  for (double v : values) {
    // In a float file the double too large for a float is an infinity.
    const float f = std::fabs(v) > FLT_MAX && std::isfinite(v) ? INFINITY : static_cast<float>(v);
    f32.append(reinterpret_cast<const char*>(&f), 4);
    f64.append(reinterpret_cast<const char*>(&v), 8);
  }
  const struct {
    const char* name;
    std::string fmt, data;
  } rows[] = {
      {"float32", fmtBody(3, 2, 48000, 32), f32},
      {"float64", fmtBody(3, 2, 48000, 64), f64},
      {"extensible float32", extensibleBody(3, 2, 48000, 32), f32},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const WavData w = readBack(r.name, r.fmt, r.data);
    ASSERT_EQ(w.samples.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The value 1e300 went into the 32-bit files as an infinity and reads as silence, but the
      // 64-bit file holds it as a finite number, which is held at the bound. The data size tells
      // them apart: ten values take 40 bytes as floats and 80 as doubles.
      const bool infiniteHere = values[i] == big && r.data.size() == f32.size();
      EXPECT_EQ(w.samples[i], infiniteHere ? 0.0f : want[i]) << i;
    }
  }
  // The most channels a file may have still reads.
  const std::string wide = write(
      "64ch.wav", riff(chunk("fmt ", fmtBody(3, 64, 48000, 32)) + chunk("data", f32.substr(0, 0))));
  WavData w;
  // The limit is inclusive: 64 channels pass here, while the bad-file rows show 65 being refused.
  EXPECT_TRUE(readWav(wide, w));
  EXPECT_EQ(w.channels, 64);
}

// A FIFO or a device is no WAV file: it is refused at once instead of blocking (or never ending)
// the reader.
TEST_F(WavFiles, NonRegularFilesAreRefusedWithoutBlocking) {
  const std::filesystem::path fifo = dir.path() / "fifo.wav";
  ASSERT_TRUE(makeFifo(fifo));
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // Starts as true so that only a real refusal by readWav can turn it false.
    bool ok = true;
    std::string error;
    // The lambda may write to ok and error by reference, because returnsWithoutAWriter does not
    // return before the lambda has finished, even when it had to release the reader.
    EXPECT_TRUE(returnsWithoutAWriter(fifo, [&] {
      WavData w;
      ok = readWav(path, w, &error);
    }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "not a regular file: " + path);
  }
}

TEST_F(WavFiles, TruncatedFilesNeverCrash) {
  // Every prefix of a valid file (and the same with random bytes appended) is read or refused.
  WavData src{48000, 8, std::vector<float>(80, 0.25f)};
  const std::string path = (dir.path() / "src.wav").string();
  ASSERT_TRUE(writeWav(path, src));
  const std::string bytes = slurp(path);
  unsigned seed = 7;
  // The source has 8 channels of float, so its file is a 68-byte header and 320 bytes of data, and
  // the cuts fall in every header field as well as within samples.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::string cut = bytes.substr(0, n);
    WavData w;
    std::string error;
    if (readWav(write("cut.wav", cut), w, &error)) {
      // The format is still the 4-byte float of the source, so n bytes can hold at most n / 4
      // samples.
      EXPECT_LE(w.samples.size() * 4, n);
    }
    // An empty string has no byte to damage, and the modulo below would divide by zero.
    if (cut.empty()) continue;
    // A fixed seed and a plain linear congruential step damage the same bytes on each run, so a
    // failure can be repeated.
    seed = seed * 1103515245u + 12345u;
    // The XOR mask lies between 1 and 255 and is never 0, so the chosen byte really changes.
    cut[(seed >> 8) % cut.size()] ^= static_cast<char>(1 + (seed >> 24) % 255);  // one damaged byte
    if (readWav(write("flip.wav", cut), w, &error)) {
      EXPECT_LE(w.samples.size(), 2 * n);  // at most bytes / 4 samples, 8-bit at most 1 per byte
    }
  }
}

TEST_F(WavFiles, WrittenHeadersAndRoundTrip) {
  for (int channels : {1, 2, 6, 8}) {
    SCOPED_TRACE(channels);
    WavData src{44100, channels, {}};
    // The factor 1.5 takes samples beyond full scale, which the float file must keep unclipped.
    for (int i = 0; i < channels * 5; ++i) src.samples.push_back(std::sin(0.37f * i) * 1.5f);
    const std::string path = (dir.path() / ("rt" + std::to_string(channels) + ".wav")).string();
    std::string error;
    ASSERT_TRUE(writeWav(path, src, &error)) << error;
    const std::string bytes = slurp(path);
    // Up to two channels: 12 bytes of RIFF head, 8 + 16 for the format and 8 for the data chunk's
    // head make 44. More channels use the 40-byte extensible body, which makes 68.
    const size_t header = channels > 2 ? 68 : 44;
    const size_t dataBytes = src.samples.size() * 4;
    ASSERT_EQ(bytes.size(), header + dataBytes);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The whole file less its first 8 bytes: stereo has 10 samples, so 36 + 40 = 76.
    EXPECT_EQ(bytes.substr(4, 4), u32(static_cast<unsigned>(header - 8 + dataBytes)));
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(bytes.substr(16, 4), u32(channels > 2 ? 40 : 16));
    EXPECT_EQ(bytes.substr(20, 2), u16(channels > 2 ? 0xFFFE : 3));
    EXPECT_EQ(bytes.substr(22, 2), u16(channels));
    EXPECT_EQ(bytes.substr(24, 4), u32(44100));
    EXPECT_EQ(bytes.substr(28, 4), u32(44100 * channels * 4));
    EXPECT_EQ(bytes.substr(32, 2), u16(channels * 4));
    EXPECT_EQ(bytes.substr(34, 2), u16(32));
    if (channels > 2) {
      EXPECT_EQ(bytes.substr(36, 2), u16(22));
      EXPECT_EQ(bytes.substr(38, 2), u16(32));
      // The mask for 8 channels has eight bits set, one for each channel. Six channels get 0,
      // which assigns no speakers.
      EXPECT_EQ(bytes.substr(40, 4), u32(channels == 8 ? 0x63F : 0));
      EXPECT_EQ(
          bytes.substr(44, 16),
          std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16));
    }
    EXPECT_EQ(bytes.substr(header - 8, 4), "data");
    EXPECT_EQ(bytes.substr(header - 4, 4), u32(static_cast<unsigned>(dataBytes)));
    WavData back;
    ASSERT_TRUE(readWav(path, back, &error)) << error;
    EXPECT_EQ(back.sampleRate, 44100);
    EXPECT_EQ(back.channels, channels);
    // Compares bits rather than values, so the round trip must not alter a sample even by
    // rounding.
    EXPECT_EQ(std::memcmp(back.samples.data(), src.samples.data(), dataBytes), 0);
  }
}

TEST_F(WavFiles, WriteFailuresAreReported) {
  std::string error;
  const std::string inMissingDir = (dir.path() / "no" / "out.wav").string();
  EXPECT_FALSE(writeWav(inMissingDir, WavData{48000, 2, {0.f, 0.f}}, &error));
  EXPECT_EQ(error, "cannot create " + inMissingDir);
  const std::string path = (dir.path() / "bad.wav").string();
  EXPECT_FALSE(writeWav(path, WavData{0, 2, {}}, &error));
  EXPECT_FALSE(writeWav(path, WavData{48000, 0, {}}, &error));
  EXPECT_FALSE(std::filesystem::exists(path));  // refused before the file is touched
  // On Linux every write to this device fails for lack of space, so opening it works and only the
  // writing can fail. Systems without it skip this part.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_FALSE(writeWav("/dev/full", WavData{48000, 2, std::vector<float>(1 << 16)}, &error));
    EXPECT_EQ(error, "cannot write /dev/full");
  }
}

TEST_F(WavFiles, RecordingHeaderIsRewrittenInPlaceAndNeverWraps) {
  std::stringstream file(std::ios::in | std::ios::out | std::ios::binary);
  writeWavHeader(file, 48000, 2, 0);
  EXPECT_EQ(file.tellp(), 44);
  file << std::string(16, 'x');
  // The stream stands at byte 60 after the 16 bytes of data, so the call must go back to the start
  // by itself. It leaves the position at 44, right behind the header, and the data stays in place.
  writeWavHeader(file, 48000, 2, 48000);
  EXPECT_EQ(file.tellp(), 44);
  std::string bytes = file.str();
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // 48000 frames of 2 floats are 384000 bytes, and the 36 header bytes after the size field make
  // 384036.
  EXPECT_EQ(bytes.substr(4, 4), u32(384036));
  EXPECT_EQ(bytes.substr(8, 28),
            "WAVEfmt " + u32(16) + u16(3) + u16(2) + u32(48000) + u32(384000) + u16(8) + u16(32));
  EXPECT_EQ(bytes.substr(36, 8), "data" + u32(384000));

  // At 32 bytes a frame, 2^29 frames are 2^34 bytes, too many for a 32-bit field. With 2^62 frames
  // the product would wrap to 0 even in 64 bits, so the limit has to be applied before
  // multiplying.
  for (std::uint64_t frames : {std::uint64_t{1} << 29, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    std::stringstream big(std::ios::in | std::ios::out | std::ios::binary);
    writeWavHeader(big, 48000, 8, frames);
    bytes = big.str();
    EXPECT_EQ(bytes.substr(4, 4), u32(0xFFFFFFFFu)) << frames;
    // The data size stops 36 short of the largest value, so that the RIFF size, which is 36 more,
    // just fits. Its place at byte 40 shows that this header keeps the 44-byte layout even for 8
    // channels, unlike writeWav.
    EXPECT_EQ(bytes.substr(40, 4), u32(0xFFFFFFFFu - 36)) << frames;
    EXPECT_EQ(bytes.substr(22, 2), u16(8));
  }
}

}  // namespace

}  // namespace korvane::relay
