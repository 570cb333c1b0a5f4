/*
 * Turns each device packet into processed stereo blocks in the FIFO, in two halves around the
 * release of the device's buffer. takePacket fills conversion_ while the packet's bytes are still
 * valid; finishPacket then reads the same samples, so the two are called in pairs with the same
 * frame count, after prepare. The counts of received and refused frames run on across packets and
 * place each timestamp in the FIFO's numbering.
 */
#include "relay/capture_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio-common/audio_bounds.h"
#include "relay/diagnostic_taps.h"
#include "relay/processor.h"
#include "relay/test_signal.h"

namespace korvane::relay {

void convertToFloat(const unsigned char* data, float* out, std::size_t samples,
                    SampleType sampleType) {
  switch (sampleType) {
    case SampleType::Float32:
      std::memcpy(out, data, samples * sizeof(float));
      // A NaN would stay in every filter state after it, a huge sample overflow the renderer.
      audio::boundSamples(out, samples);
      return;
    case SampleType::Int16:
      for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t v;
        // Copied bytewise, as the packet's bytes need not be aligned for an int16; -32768 becomes
        // -1.0 and 32767 stays just below 1.0.
        std::memcpy(&v, data + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      return;
    case SampleType::Int24:
      for (std::size_t i = 0; i < samples; ++i) {
        const unsigned char* b = data + 3 * i;
        std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) |
                                                   (static_cast<std::uint32_t>(b[1]) << 8) |
                                                   (static_cast<std::uint32_t>(b[2]) << 16));
        // Sign extension by hand: bytes FF FF FF read as 16777215, and less 16777216 that is -1.
        if (v & 0x800000) v -= 0x1000000;
        out[i] = static_cast<float>(v) / 8388608.0f;
      }
      return;
    case SampleType::Int32:
      for (std::size_t i = 0; i < samples; ++i) {
        std::int32_t v;
        std::memcpy(&v, data + 4 * i, 4);
        out[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
      }
      return;
    case SampleType::Unsupported:
    default:
      std::fill(out, out + samples, 0.0f);
      return;
  }
}

void CapturePipeline::prepare(EngineShared& shared, Processor& processor, int channels,
                              SampleType sampleType, CaptureSignals signals,
                              std::uint64_t maxStampAge) {
  shared_ = &shared;
  processor_ = &processor;
  signals_ = signals;
  channels_ = channels;
  sampleType_ = sampleType;
  conversion_.assign(kInitialSamples, 0.0f);
  framesReceived_ = 0;
  framesRefused_ = 0;
  maxStampAge_ = maxStampAge;
  stamped_ = false;
}

void CapturePipeline::takePacket(const unsigned char* data, std::uint32_t frames,
                                 std::uint32_t flags) {
  const std::size_t n = static_cast<std::size_t>(channels_) * frames;
  // The buffer never shrinks, so what lies past n is left over from earlier packets; finishPacket
  // works out the same n and stops there.
  if (conversion_.size() < n) conversion_.resize(n);  // an unusually large packet
  float* samples = conversion_.data();
  if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr)
    std::fill(samples, samples + n, 0.0f);
  else
    convertToFloat(data, samples, n, sampleType_);

  const int mode =
      signals_.testSignalMode ? signals_.testSignalMode->load(std::memory_order_relaxed) : 0;
  if (mode != 0) applyTestSignal(mode, samples, frames, channels_, testSignalGenerator());

  DiagnosticTaps* taps = signals_.taps;
  if (taps && taps->tap.load(std::memory_order_acquire) &&
      taps->channels.load(std::memory_order_relaxed) == channels_)
    taps->inputRing.write(samples, frames);

  if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)
    shared_->discontinuities.fetch_add(1, std::memory_order_relaxed);
}

void CapturePipeline::finishPacket(std::uint32_t frames, std::uint32_t flags, std::uint64_t qpc,
                                   std::uint64_t qpcNow) {
  EngineShared& sh = *shared_;
  const std::size_t n = static_cast<std::size_t>(channels_) * frames;
  const float* samples = conversion_.data();

  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
  atomicMax(sh.inputPeak, peak);

  // The limit is added to qpc, not subtracted from qpcNow, so a stamp ahead of the clock does not
  // wrap. With a limit of 400000, a stamp of 1000000 is credible up to a qpcNow of 1400000.
  const bool credible = maxStampAge_ == 0 || qpc + maxStampAge_ >= qpcNow;
  if ((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0 && qpc != 0 && (credible || !stamped_)) {
    // In the FIFO's frames: blocks that a full FIFO refused are not part of what the render
    // thread plays, so they do not count before this packet either. Until a credible stamp
    // comes, the packet's arrival stands for it (it was captured by then at the latest).
    sh.publishTimestamp(framesReceived_ - framesRefused_, credible ? qpc : qpcNow);
    stamped_ = true;
    if (credible) {
      // Converted to double before subtracting, so a stamp slightly ahead of the clock gives a
      // small negative, not a wrapped unsigned; 25000 ticks give 2.5 ms.
      const double arrival = (static_cast<double>(qpcNow) - static_cast<double>(qpc)) * 0.0001;
      atomicAdd(sh.arrivalSum, arrival);
      sh.arrivalCount.fetch_add(1, std::memory_order_relaxed);
    }
  }

  Processor& p = *processor_;
  DiagnosticTaps* taps = signals_.taps;
  p.feed(samples, frames, [&](const float* stereo) {
    const std::size_t stored = sh.fifo.write(stereo, p.block);
    if (stored < p.block) {
      sh.overflows.fetch_add(1, std::memory_order_relaxed);
      // A block of 64 of which 40 fit adds 24, and later stamps move back by 24 frames.
      framesRefused_ += p.block - stored;
    }
    if (taps && taps->tap.load(std::memory_order_acquire)) taps->outputRing.write(stereo, p.block);
  });
  // Advanced only after the stamp is published, so a stamp belongs to its packet's first frame:
  // with 480-frame packets and nothing refused, the third is stamped at 960.
  framesReceived_ += frames;
  sh.capturedFrames.fetch_add(frames, std::memory_order_relaxed);
}

}  // namespace korvane::relay
