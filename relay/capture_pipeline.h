#pragma once
// The device-independent half of the capture thread: turns each capture packet into float
// samples, replaces them with the test signal when it is on, feeds the diagnostic taps, keeps the
// input peak, the packet timestamps and the capture counters, and runs the signal chain block by
// block into the FIFO.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio/audio_client.h"
#include "relay/engine_shared.h"
#include "relay/stream_format.h"

namespace korvane::relay {

class Processor;
struct DiagnosticTaps;

// What the service sets from outside a run and the capture thread reads on each packet. Either may
// be absent (no test signal, no recording).
struct CaptureSignals {
  const std::atomic<std::int32_t>* testSignalMode = nullptr;  // 0 off, 1 pink, 2 pink on the first
  DiagnosticTaps* taps = nullptr;
};

// Device samples to floats: float32 copied; int16 / 32768; int24 (three bytes, little-endian,
// sign-extended) / 8388608; int32 / 2147483648 in double precision; any other type gives zeros.
void convertToFloat(const unsigned char* data, float* out, std::size_t samples,
                    SampleType sampleType);

class CapturePipeline {
 public:
  static constexpr std::size_t kInitialSamples = 384000;

  // Allocates the conversion buffer. maxStampAge: the oldest a packet's timestamp may be when the
  // packet arrives (100-ns units; 0: any age), see finishPacket.
  void prepare(EngineShared& shared, Processor& processor, int channels, SampleType sampleType,
               CaptureSignals signals, std::uint64_t maxStampAge = 0);

  // Before the packet is released: conversion, test signal, input tap, discontinuity count.
  // Grows the conversion buffer only for a packet larger than it.
  void takePacket(const unsigned char* data, std::uint32_t frames, std::uint32_t flags);

  // After the packet is released: input peak, timestamp (qpc = the packet's performance-counter
  // position, qpcNow = the counter now, both in 100-ns units) and the signal chain. A timestamp
  // older than maxStampAge at arrival is not used: the stream cannot have held the packet that
  // long (the server's figure for the source's delay is off, as PulseAudio's is for a virtual
  // cable's monitor for a second or two after a player starts on it), and the latency figures
  // keep the last credible timestamp; before the first one, the packet's arrival stands for its
  // timestamp.
  void finishPacket(std::uint32_t frames, std::uint32_t flags, std::uint64_t qpc,
                    std::uint64_t qpcNow);

  std::uint64_t framesReceived() const { return framesReceived_; }
  const float* samples() const { return conversion_.data(); }

 private:
  EngineShared* shared_ = nullptr;
  Processor* processor_ = nullptr;
  CaptureSignals signals_;
  int channels_ = 0;
  SampleType sampleType_ = SampleType::Unsupported;
  std::vector<float> conversion_;
  std::uint64_t framesReceived_ = 0;
  std::uint64_t framesRefused_ = 0;  // processed frames the full FIFO did not take
  std::uint64_t maxStampAge_ = 0;
  bool stamped_ = false;  // a timestamp has been published in this run
};

}  // namespace korvane::relay
