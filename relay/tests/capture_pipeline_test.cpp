#include "relay/capture_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/tests/support/temp_dir.h"
#include "relay/diagnostic_taps.h"
#include "relay/processor.h"
#include "relay/service_status.h"

namespace korvane::relay {

namespace {

constexpr int kBlock = 32;

struct Harness {
  EngineShared sh;
  Processor processor;
  CapturePipeline pipe;
  int channels;

  explicit Harness(int ch, SampleType sampleType = SampleType::Float32,
                   std::uint64_t maxStampAge = 0)
      : channels(ch) {
    sh.reset(48000);
    ProcessorSettings s;
    s.rate = 48000;
    s.block = kBlock;
    s.hrir = "synthetic";
    s.bypass = true;
    std::string error;
    EXPECT_TRUE(processor.prepare(s, ch, buildChannelMap(ch, 0), error)) << error;
    pipe.prepare(sh, processor, ch, sampleType, {&testSignalMode, &diagnosticTaps()}, maxStampAge);
  }
  // One packet of float frames through both halves, as the capture thread hands it over.
  void packet(const std::vector<float>& samples, std::uint32_t flags = 0, std::uint64_t qpc = 1000,
              std::uint64_t qpcNow = 21000) {
    const auto frames =
        static_cast<std::uint32_t>(samples.size() / static_cast<std::size_t>(channels));
    pipe.takePacket(reinterpret_cast<const unsigned char*>(samples.data()), frames, flags);
    pipe.finishPacket(frames, flags, qpc, qpcNow);
  }
};

std::vector<float> constant(int frames, int channels, float v) {
  return std::vector<float>(static_cast<std::size_t>(frames * channels), v);
}

TEST(CapturePipeline, DeviceSamplesToFloat) {
  {
    const std::int16_t in[] = {-32768, 16384, 32767};
    float out[3];
    convertToFloat(reinterpret_cast<const unsigned char*>(in), out, 3, SampleType::Int16);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 32767.0f / 32768.0f);
  }
  {
    const unsigned char in[] = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F,
                                0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF};
    float out[4];
    convertToFloat(in, out, 4, SampleType::Int24);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 8388607.0f / 8388608.0f);
    EXPECT_EQ(out[2], 0.5f);
    EXPECT_EQ(out[3], -1.0f / 8388608.0f);
  }
  {
    const std::int32_t in[] = {INT32_MIN, 1 << 30, INT32_MAX};
    float out[3];
    convertToFloat(reinterpret_cast<const unsigned char*>(in), out, 3, SampleType::Int32);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], static_cast<float>(2147483647.0 / 2147483648.0));
  }
  {
    const float in[] = {0.25f, -2.0f};
    float out[2];
    convertToFloat(reinterpret_cast<const unsigned char*>(in), out, 2, SampleType::Float32);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], -2.0f);
    float zeros[2] = {5, 5};
    convertToFloat(reinterpret_cast<const unsigned char*>(in), zeros, 2, SampleType::Unsupported);
    EXPECT_EQ(zeros[0], 0.0f);
    EXPECT_EQ(zeros[1], 0.0f);
  }
}

// A captured NaN or infinity is silence: with the up-mix and an EQ on (whose filter states would
// keep it for good) the output stays finite, and the sound after it comes through.
TEST(CapturePipeline, NonFiniteCapturedSamplesBecomeSilence) {
  {
    const float in[] = {NAN, INFINITY, -INFINITY, 0.5f};
    float out[4];
    convertToFloat(reinterpret_cast<const unsigned char*>(in), out, 4, SampleType::Float32);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.5f);
  }
  TempDir dir;
  const std::string eq = (dir.path() / "eq.txt").string();
  std::ofstream(eq) << "Filter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1\n";
  Harness h(2);
  ProcessorSettings s;
  s.rate = 48000;
  s.block = kBlock;
  s.hrir = "synthetic";
  s.eq = eq;
  s.upmix = 0;
  std::string error;
  ASSERT_TRUE(h.processor.prepare(s, 2, buildChannelMap(2, 0), error)) << error;
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    std::vector<float> samples = constant(kBlock, 2, 0.1f);
    samples[7] = bad;
    h.packet(samples);
    for (int i = 0; i < 20; ++i) h.packet(constant(kBlock, 2, 0.1f));
  }
  std::vector<float> out(2 * 63 * kBlock);
  ASSERT_EQ(h.sh.fifo.read(out.data(), 63 * kBlock), static_cast<std::size_t>(63 * kBlock));
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
  EXPECT_GT(std::fabs(out.back()), 0.01f);
  EXPECT_NEAR(h.sh.inputPeak.load(), 0.1f, 1e-7f);
}

// A huge but finite captured sample (what any program can play into the cable) is limited like
// any loud one: with the renderer and an EQ on, the output stays finite and at most at the
// threshold, the block counts as limited, and the sound after it comes through.
TEST(CapturePipeline, HugeFiniteCapturedSamplesAreLimited) {
  TempDir dir;
  const std::string eq = (dir.path() / "eq.txt").string();
  std::ofstream(eq) << "Filter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1\n";
  for (float huge : {3e38f, -3.4028235e38f, 2e38f}) {
    SCOPED_TRACE(huge);
    Harness h(2);
    ProcessorSettings s;
    s.rate = 48000;
    s.block = kBlock;
    s.hrir = "synthetic";
    s.eq = eq;
    std::string error;
    ASSERT_TRUE(h.processor.prepare(s, 2, buildChannelMap(2, 0), error)) << error;
    const auto sine = [](int frames, int from) {
      std::vector<float> v(static_cast<std::size_t>(2 * frames));
      for (int i = 0; i < frames; ++i)
        v[2 * i] = v[2 * i + 1] = 0.1f * std::sin(0.07f * static_cast<float>(from + i));
      return v;
    };
    std::vector<float> first = sine(kBlock, 0);
    first[9] = huge;
    h.packet(first);
    EXPECT_EQ(h.processor.limitedBlocks.load(), 1);
    // Two seconds on: the limiter has recovered by then.
    constexpr int kBlocks = 3000;
    for (int b = 1; b < kBlocks; ++b) {
      h.packet(sine(kBlock, b * kBlock));
      std::vector<float> out(2 * kBlock);
      ASSERT_EQ(h.sh.fifo.read(out.data(), kBlock), static_cast<std::size_t>(kBlock));
      float peak = 0.0f;
      for (float v : out) {
        ASSERT_TRUE(std::isfinite(v)) << b;
        peak = std::max(peak, std::fabs(v));
      }
      ASSERT_LE(peak, 0.8913f) << b;
      if (b == 1) {
        EXPECT_GT(peak, 0.85f);  // the huge sample, brought down to the threshold
      }
      if (b == kBlocks - 1) {
        EXPECT_GT(peak, 0.02f);  // the sine again
      }
    }
  }
}

TEST(CapturePipeline, BlocksAreProcessedOnlyWhenWhole) {
  Harness h(2);
  h.packet(constant(20, 2, 0.25f));
  EXPECT_EQ(h.sh.fifo.fill(), 0u);
  EXPECT_EQ(h.processor.fill, 20u);
  h.packet(constant(50, 2, 0.25f));  // completes the first block and a whole second one
  EXPECT_EQ(h.sh.fifo.fill(), 64u);
  EXPECT_EQ(h.processor.fill, 6u);
  EXPECT_EQ(h.sh.capturedFrames.load(), 70u);
  EXPECT_EQ(h.pipe.framesReceived(), 70u);
  std::vector<float> out(128);
  h.sh.fifo.read(out.data(), 64);
  EXPECT_NEAR(out[2 * 40], 0.25f, 1e-6f);  // bypass passes the front pair through
  EXPECT_NEAR(h.sh.inputPeak.load(), 0.25f, 1e-7f);
}

TEST(CapturePipeline, FullFifoDropsBlocksAndCountsOverflows) {
  Harness h(2);
  // One second of room: the render side has stalled.
  const int blocks = 48000 / kBlock;
  for (int i = 0; i < blocks; ++i) h.packet(constant(kBlock, 2, 0.1f));
  EXPECT_EQ(h.sh.overflows.load(), 0);
  EXPECT_EQ(h.sh.fifo.room(), 0u);
  for (int i = 0; i < 5; ++i) h.packet(constant(kBlock, 2, 0.1f));
  EXPECT_EQ(h.sh.overflows.load(), 5);
}

// The render thread places the stamp of a packet by the FIFO's frames: the dropped blocks are not
// among them, so a stamp after an overflow names the FIFO position where that packet's frames
// land (else every later latency figure would be too large by all that was dropped).
TEST(CapturePipeline, DroppedBlocksLeaveTheStamps) {
  Harness h(2);
  const int blocks = 48000 / kBlock;
  for (int i = 0; i < blocks + 5; ++i) h.packet(constant(kBlock, 2, 0.1f), 0, 1000 + i);
  ASSERT_EQ(h.sh.overflows.load(), 5);
  std::vector<float> out(2 * 4800);
  ASSERT_EQ(h.sh.fifo.read(out.data(), 4800), 4800u);  // the render side takes some again
  // Half a block at a time: the stamped packet starts where the FIFO's next frame will be.
  h.packet(constant(kBlock / 2, 2, 0.2f), 0, 5000);
  h.packet(constant(kBlock / 2, 2, 0.2f), 0, 6000);
  std::uint64_t frame = 0, qpc = 0;
  ASSERT_TRUE(h.sh.readTimestamp(frame, qpc));
  EXPECT_EQ(qpc, 6000u);
  EXPECT_EQ(frame, static_cast<std::uint64_t>(48000 + kBlock / 2));
  EXPECT_EQ(h.pipe.framesReceived(), static_cast<std::uint64_t>((blocks + 6) * kBlock));
}

TEST(CapturePipeline, SilentFlagAndDiscontinuity) {
  Harness h(2);
  h.packet(constant(kBlock, 2, 0.9f),
           AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  EXPECT_EQ(h.sh.discontinuities.load(), 1);
  EXPECT_EQ(h.sh.inputPeak.load(), 0.0f);  // the data of a silent packet is not looked at
  std::vector<float> out(2 * kBlock);
  ASSERT_EQ(h.sh.fifo.read(out.data(), kBlock), static_cast<std::size_t>(kBlock));
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(CapturePipeline, TestSignalReplacesTheSource) {
  struct Case {
    int mode;
    int channels;
    std::uint32_t flags;
  };
  for (const Case c : {Case{1, 2, AUDCLNT_BUFFERFLAGS_SILENT}, Case{1, 2, 0}, Case{2, 6, 0},
                       Case{2, 6, AUDCLNT_BUFFERFLAGS_SILENT}}) {
    Harness h(c.channels);
    testSignalMode = c.mode;
    h.pipe.takePacket(reinterpret_cast<const unsigned char*>(constant(64, c.channels, 0.9f).data()),
                      64, c.flags);
    testSignalMode = 0;
    const float* s = h.pipe.samples();
    bool noise = false;
    for (int i = 0; i < 64; ++i) {
      const float first = s[i * c.channels];
      EXPECT_LT(std::fabs(first), 0.1f);  // the source (0.9) is gone
      if (first != 0.0f) noise = true;
      for (int ch = 1; ch < c.channels; ++ch)
        EXPECT_EQ(s[i * c.channels + ch], c.mode == 2 ? 0.0f : first)
            << "mode " << c.mode << " ch " << ch;
    }
    EXPECT_TRUE(noise) << "mode " << c.mode << " flags " << c.flags;
  }
}

TEST(CapturePipeline, TimestampsOnlyFromValidPackets) {
  Harness h(2);
  h.packet(constant(10, 2, 0.1f), 0, 5000, 25000);
  std::uint64_t frame = 99, qpc = 0;
  ASSERT_TRUE(h.sh.readTimestamp(frame, qpc));
  EXPECT_EQ(frame, 0u);
  EXPECT_EQ(qpc, 5000u);
  EXPECT_EQ(h.sh.arrivalCount.load(), 1);
  EXPECT_DOUBLE_EQ(h.sh.arrivalSum.load(), 2.0);  // 20000 x 100 ns

  h.packet(constant(10, 2, 0.1f), AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 9000, 30000);
  h.packet(constant(10, 2, 0.1f), 0, 0, 30000);
  ASSERT_TRUE(h.sh.readTimestamp(frame, qpc));
  EXPECT_EQ(frame, 0u);
  EXPECT_EQ(qpc, 5000u);
  EXPECT_EQ(h.sh.arrivalCount.load(), 1);

  h.packet(constant(10, 2, 0.1f), 0, 7000, 30000);
  ASSERT_TRUE(h.sh.readTimestamp(frame, qpc));
  EXPECT_EQ(frame, 30u);  // frames received before this packet
  EXPECT_EQ(qpc, 7000u);
}

// A stamp older at arrival than the stream could have held the packet (a server's source delay
// that is off by 200 ms, as PulseAudio's is for a cable's monitor when a player starts on it) is
// not used: the first packet's arrival stands for it until a credible stamp comes, and later the
// last credible stamp stays in place (so that a late wake-up's pile-up still counts).
TEST(CapturePipeline, StampsOlderThanTheStreamCanHoldAreNotUsed) {
  Harness h(2, SampleType::Float32, 400'000);  // 40 ms
  std::uint64_t frame = 99, qpc = 0;
  h.packet(constant(10, 2, 0.1f), 0, 10'000'000 - 2'150'000, 10'000'000);  // 215 ms old
  ASSERT_TRUE(h.sh.readTimestamp(frame, qpc));
  EXPECT_EQ(frame, 0u);
  EXPECT_EQ(qpc, 10'000'000u);  // its arrival
  h.packet(constant(10, 2, 0.1f), 0, 10'050'000 - 2'150'000, 10'050'000);
  ASSERT_TRUE(h.sh.readTimestamp(frame, qpc));
  EXPECT_EQ(qpc, 10'000'000u);
  EXPECT_EQ(h.sh.arrivalCount.load(), 0);

  h.packet(constant(10, 2, 0.1f), 0, 10'100'000 - 400'000, 10'100'000);  // at the bound
  ASSERT_TRUE(h.sh.readTimestamp(frame, qpc));
  EXPECT_EQ(frame, 20u);
  EXPECT_EQ(qpc, 9'700'000u);

  h.packet(constant(10, 2, 0.1f), 0, 10'200'000 - 400'001, 10'200'000);  // just past it
  ASSERT_TRUE(h.sh.readTimestamp(frame, qpc));
  EXPECT_EQ(frame, 20u);
  EXPECT_EQ(qpc, 9'700'000u);
  EXPECT_EQ(h.sh.arrivalCount.load(), 1);

  h.packet(constant(10, 2, 0.1f), 0, 10'300'000 - 50'000, 10'300'000);
  ASSERT_TRUE(h.sh.readTimestamp(frame, qpc));
  EXPECT_EQ(frame, 40u);
  EXPECT_EQ(qpc, 10'250'000u);
}

TEST(CapturePipeline, DiagnosticTapsFollowTheChannelCount) {
  DiagnosticTaps& taps = diagnosticTaps();
  taps.inputRing.reset(48000, 2);
  taps.outputRing.reset(48000, 2);
  taps.channels = 2;
  taps.tap = true;
  {
    Harness h(4);  // a 4-channel source while the recording takes 2 channels
    h.packet(constant(kBlock * 2, 4, 0.2f));
    EXPECT_EQ(taps.inputRing.fill(), 0u);
    EXPECT_EQ(taps.outputRing.fill(), static_cast<std::size_t>(2 * kBlock));
  }
  taps.outputRing.reset(48000, 2);
  {
    Harness h(2);
    h.packet(constant(40, 2, 0.2f));
    EXPECT_EQ(taps.inputRing.fill(), 40u);
    EXPECT_EQ(taps.outputRing.fill(), static_cast<std::size_t>(kBlock));
  }
  taps.tap = false;
  {
    Harness h(2);
    h.packet(constant(40, 2, 0.2f));
    EXPECT_EQ(taps.inputRing.fill(), 40u);
  }
}

}  // namespace

}  // namespace korvane::relay
