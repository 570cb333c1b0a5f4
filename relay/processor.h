#pragma once
// The relay's signal chain for one stream: source frames -> eight speakers -> optional stereo
// up-mix -> binaural rendering (or a plain fold-down in bypass) -> EQ -> ear gains -> limiter ->
// mute -> peaks -> interleaved stereo, one block at a time.
//
// Live changes arrive through LiveControl: plain values by atomic exchange, whole objects (an
// equaliser, a renderer) through a pending/retired pair of slots, so that process() never
// allocates, frees or waits on a lock.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio-common/limiter.h"
#include "relay/binaural_renderer.h"
#include "relay/eq_cascade.h"
#include "relay/speaker_slots.h"
#include "relay/upmix.h"

namespace korvane::relay {

// The largest block prepare accepts (about 22 s at 48 kHz).
constexpr std::size_t kMaxProcessorBlock = std::size_t{1} << 20;

struct ProcessorSettings {
  std::int32_t rate = 48000;  // processing sample rate, Hz
  std::size_t block = 256;    // frames per processing block (even, >= 16)
  std::string hrir;           // HRIR set name or folder; empty = the default set
  std::string eq;             // path of a ParametricEQ file; empty = no EQ
  double gainDb = 0;
  double boostDb = 0;
  double balanceDb = 0;  // positive lowers the left ear, negative the right
  bool bypass = false;
  std::int32_t upmix = -1;  // -1 off, 0 wide, 1 front, 2 immersive, 3 competitive
};

// The one live control block of the process. Scalars are written with atomic stores/exchanges by
// control threads and read once per block by process(). Each object slot owns what it holds:
// whoever empties a slot by exchange owns what came out. The destructor frees what is left.
struct LiveControl {
  std::atomic<double> gainDb{0};
  std::atomic<double> boostDb{0};
  std::atomic<double> balanceDb{0};
  std::atomic<bool> bypass{false};
  std::atomic<bool> mute{false};
  std::atomic<std::int32_t> upmix{-1};
  std::atomic<EqCascade*> pendingEq{nullptr};
  std::atomic<EqCascade*> retiredEq{nullptr};
  std::atomic<float> peakL{0};  // largest |sample| of each ear since a reader last took it
  std::atomic<float> peakR{0};
  std::atomic<BinauralRenderer*> pendingRenderer{nullptr};
  std::atomic<BinauralRenderer*> retiredRenderer{nullptr};

  LiveControl() = default;
  LiveControl(const LiveControl&) = delete;
  LiveControl& operator=(const LiveControl&) = delete;
  ~LiveControl();
};

// The process's one live control block (engine runs, the service's methods and the stand-alone
// loop reach it through here).
LiveControl& liveControl();

// Hands a new equaliser (may be empty) to a running Processor: frees what sits in retiredEq, then
// replaces pendingEq and frees an older offer that was never adopted. Never on the audio thread.
void offerEq(LiveControl& live, std::unique_ptr<EqCascade> eq);
// The same for the renderer slots. An empty renderer clears both slots.
void offerRenderer(LiveControl& live, std::unique_ptr<BinauralRenderer> renderer);
// Frees what sits in retiredEq and retiredRenderer (the engine run's once-per-second sweep).
void sweepRetired(LiveControl& live);

// The channel map of a source format: one speaker slot per source channel, -1 = dropped.
std::vector<std::int32_t> buildChannelMap(std::int32_t channels, std::uint32_t channelMask);

class Processor {
 public:
  Processor();
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // (Re)builds everything for the settings. Must not run while process() may run. On failure
  // returns false with errorText set (HRIR loader or EQ file reader message). logLines, when
  // given, receives the configuration messages.
  bool prepare(const ProcessorSettings& settings, std::int32_t channels,
               const std::vector<std::int32_t>& channelMap, std::string& errorText,
               std::vector<std::string>* logLines = nullptr);

  // Adds count interleaved source frames at position fill. The caller guarantees
  // fill + count <= block and advances fill itself.
  void deinterleave(const float* frames, std::size_t count);

  // Processes the full block; the stereo result is then in interleaved (2 x block floats) and
  // the caller resets fill to 0. Allocates nothing, takes no lock.
  void process();

  // Feeds count interleaved source frames block by block: every block that fills up is processed
  // and its stereo result (interleaved, 2 x block floats) handed to onBlock; frames that do not
  // fill a block wait at fill for the next call. Allocates nothing, takes no lock.
  template <class OnBlock>
  void feed(const float* frames, std::size_t count, OnBlock&& onBlock) {
    const std::size_t stride = static_cast<std::size_t>(channels);
    std::size_t done = 0;
    while (done < count) {
      const std::size_t n = std::min(block - fill, count - done);
      deinterleave(frames + done * stride, n);
      fill += n;
      done += n;
      if (fill == block) {
        process();
        onBlock(static_cast<const float*>(interleaved.data()));
        fill = 0;
      }
    }
  }

  // Readable state (fill is advanced and reset by the caller).
  std::int32_t rate = 48000;
  std::int32_t channels = 2;
  std::size_t block = 256;
  std::size_t fill = 0;
  std::vector<float> interleaved;              // L R L R ..., 2 x block
  std::atomic<double> lastDspUs{0};            // microseconds spent in the latest process()
  std::atomic<double> maxDspUs{0};             // largest since a reader last reset it
  std::atomic<std::int32_t> limitedBlocks{0};  // blocks whose limiter gain went below 1

  // The live control block (not owned); empty in offline rendering. Set before streaming.
  LiveControl* live = nullptr;

  // For inspection by tests and the engine's status.
  const BinauralRenderer* renderer() const { return renderer_.get(); }
  const BinauralRenderer* incoming() const { return incoming_.get(); }
  const EqCascade* eq() const { return eq_.get(); }
  std::int32_t style() const { return style_; }
  bool bypass() const { return bypass_; }
  float gainL() const { return gainL_; }
  float gainR() const { return gainR_; }
  const std::vector<std::int32_t>& channelMap() const { return channelMap_; }

 private:
  void computeGains(double gainDb, double boostDb, double balanceDb);
  void adoptLive();

  std::vector<std::int32_t> channelMap_;
  std::array<std::vector<float>, speaker::kCount> speakers_;
  std::array<float*, speaker::kCount> speakerPtrs_{};
  std::vector<float> outL_, outR_;
  std::unique_ptr<BinauralRenderer> renderer_;
  std::unique_ptr<BinauralRenderer> incoming_;
  std::size_t waitBlocks_ = 0, fadeBlocks_ = 0, fadeCount_ = 0;
  std::vector<float> newL_, newR_;
  std::unique_ptr<EqCascade> eq_;
  double lastGainDb_ = 0, lastBoostDb_ = 0, lastBalanceDb_ = 0;
  float gainL_ = 1.0f, gainR_ = 1.0f;
  audio::Limiter limiter_;
  std::array<Upmixer, kUpmixStyles> upmixers_;
  std::int32_t style_ = -1;
  std::array<std::vector<float>, speaker::kCount> upmixOut_;
  std::array<float*, speaker::kCount> upmixPtrs_{};
  bool bypass_ = false;
};

}  // namespace korvane::relay
