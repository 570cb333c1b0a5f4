#include "relay/render_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace korvane::relay {

namespace {

// What the render side does not call on an output: the fakes below give only the padding and
// the buffer.
class FakeOutputBase : public IAudioClient, public IAudioRenderClient {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  HRESULT Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME, const WAVEFORMATEX*,
                     LPCGUID) override {
    return E_FAIL;
  }
  HRESULT GetBufferSize(UINT32*) override { return E_FAIL; }
  HRESULT GetStreamLatency(REFERENCE_TIME*) override { return E_FAIL; }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
    return E_FAIL;
  }
  HRESULT GetMixFormat(WAVEFORMATEX**) override { return E_FAIL; }
  HRESULT GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_FAIL; }
  HRESULT Start() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  HRESULT Reset() override { return S_OK; }
  HRESULT SetEventHandle(HANDLE) override { return E_FAIL; }
  HRESULT GetService(REFIID, void**) override { return E_NOINTERFACE; }
};

// An output that plays in its capture's cycle, as a PipeWire graph's does: each cycle takes the
// cycle's quantum from what was written, its padding leaves that quantum out (plus one period),
// and it plays the cycle as soon as a write leaves a period and a quarter of padding: here at
// once, inside that write, the soonest a graph can. A cycle that no write set playing is missed,
// and the next one plays what is queued as it begins.
class CycleOutput final : public FakeOutputBase {
 public:
  static constexpr std::uint32_t kPeriod = 128;
  static constexpr std::uint32_t kBuffer = 2 * kPeriod;

  // A capture cycle of quantum frames has begun (0: the cycles end).
  void cycle(std::uint32_t quantum) {
    const bool missed = !played_;
    if (missed) sound.push_back(0);
    quantum_ = quantum;
    played_ = false;
    if (missed && quantum != 0) play();
  }
  std::vector<std::uint32_t> sound;  // frames of sound that each cycle played

  HRESULT GetCurrentPadding(UINT32* frames) override {
    *frames = padding();
    return S_OK;
  }
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    if (frames > kBuffer - std::min(padding(), kBuffer)) return AUDCLNT_E_BUFFER_TOO_LARGE;
    staging_.assign(2 * static_cast<std::size_t>(frames), 0.0f);
    *data = reinterpret_cast<BYTE*>(staging_.data());
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    for (UINT32 i = 0; i < frames; ++i)
      ring_.push_back((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? 0.0f : staging_[2 * i]);
    if (!played_ && padding() >= kPeriod + kPeriod / 4) play();
    return S_OK;
  }

 private:
  void play() {
    std::uint32_t heard = 0;
    for (std::uint32_t i = 0; i < quantum_ && !ring_.empty(); ++i) {
      heard += std::fabs(ring_.front()) > 0.25f;
      ring_.pop_front();
    }
    sound.push_back(heard);
    played_ = true;
  }
  std::uint32_t padding() const {
    const std::size_t ahead = ring_.size() + kPeriod;
    return ahead > quantum_ ? static_cast<std::uint32_t>(ahead - quantum_) : 0;
  }

  std::deque<float> ring_;
  std::vector<float> staging_;
  std::uint32_t quantum_ = 0;
  bool played_ = true;  // the latest cycle has played (none has begun yet)
};

// Served by the route thread in the capture's cycle, as on PipeWire (a period of 128 frames, the
// output kept at a period and a quarter, the FIFO at the rest of a 2.5 ms target): each pass
// gives the cycle whose capture it follows all its quantum, at a quantum above the output's
// queue, within it and across changes between them, and leaves the next cycle to the next
// capture: the FIFO keeps its margin, and no cycle plays silence. (Asked for more once the
// cycle had played, the output's padding already left out the next cycle: a quantum above the
// queue then took the FIFO dry, one within it drained the FIFO into the output.)
TEST(RouteRenderSide, EachCycleGetsItsWholeQuantumAndTheFifoKeepsItsMargin) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::uint32_t>> quanta;  // cycles, quantum
  } cases[] = {
      {"at 1024", {{60, 1024}}},
      {"at 128", {{300, 128}}},
      {"at 256", {{200, 256}}},
      {"128, 1024, 128, 1024", {{100, 128}, {40, 1024}, {100, 128}, {40, 1024}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineShared shared;
    shared.reset(48000);
    CycleOutput output;
    const double target = 48000 * (2.5 - 128.0 / 48 / 4) * 0.001;
    RenderContext rc{
        .shared = &shared,
        .targetFill = target,
        .outputSampleType = SampleType::Float32,
        .bufferFrames = CycleOutput::kBuffer,
        .periodFrames = CycleOutput::kPeriod,
        .renderClient = &output,
        .client = &output,
        .captureDriven = true,
        .queueFrames = CycleOutput::kPeriod + CycleOutput::kPeriod / 4,
        .inCaptureCycle = true,
    };
    RenderSide render(rc);
    render.prefill();
    const std::vector<float> tone(2 * 1024, 0.5f);
    std::vector<std::uint32_t> quantumOf;                          // each cycle's
    std::size_t lowest = std::numeric_limits<std::size_t>::max();  // the FIFO after a pass
    for (const auto& [count, quantum] : c.quanta) {
      for (int i = 0; i < count; ++i) {
        output.cycle(quantum);
        quantumOf.push_back(quantum);
        ASSERT_EQ(shared.fifo.write(tone.data(), quantum), quantum);
        ASSERT_TRUE(render.pass());
        if (quantumOf.size() > 10) lowest = std::min(lowest, shared.fifo.fill());
      }
    }
    output.cycle(0);
    ASSERT_EQ(output.sound.size(), quantumOf.size());
    // After the first cycles, which fill the FIFO up to the refill threshold.
    int shortCycles = 0;
    for (std::size_t i = 10; i < quantumOf.size(); ++i)
      shortCycles += output.sound[i] != quantumOf[i];
    EXPECT_EQ(shortCycles, 0) << "cycles that did not play all their quantum as sound";
    EXPECT_GE(static_cast<double>(lowest), target / 2) << "the FIFO's lowest fill after a pass";
    EXPECT_EQ(shared.underruns.load(), 0);
  }
}

// A shared output whose padding follows its playback position, as the pulse back end's does
// for a stream written as its client's packets come: what was written less what it played, and
// the position runs on (by playedPerQuery frames each time the padding is asked) while a pass
// works.
class PlaybackOutput final : public FakeOutputBase {
 public:
  PlaybackOutput(std::uint32_t bufferFrames, std::uint32_t playedPerQuery)
      : buffer_(bufferFrames),
        playedPerQuery_(playedPerQuery),
        data_(2 * static_cast<std::size_t>(bufferFrames)) {}

  std::vector<UINT32> writes;  // the frames of each ReleaseBuffer

  void play(std::uint32_t frames) { played_ = std::min<std::uint64_t>(played_ + frames, written_); }
  std::uint32_t held() const { return static_cast<std::uint32_t>(written_ - played_); }

  HRESULT GetCurrentPadding(UINT32* frames) override {
    play(playedPerQuery_);
    *frames = held();
    return S_OK;
  }
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    if (frames > buffer_ - held()) return AUDCLNT_E_BUFFER_TOO_LARGE;
    *data = reinterpret_cast<BYTE*>(data_.data());
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD) override {
    writes.push_back(frames);
    written_ += frames;
    return S_OK;
  }

 private:
  std::uint32_t buffer_, playedPerQuery_;
  std::uint64_t written_ = 0, played_ = 0;
  std::vector<float> data_;
};

// The route thread's output on PulseAudio: a 2 ms period, the output kept at two periods.
constexpr std::uint32_t kPeriod = 96, kQueue = 2 * kPeriod, kBuffer = 4 * kQueue;
RenderContext pulseRoute(EngineShared& shared, PlaybackOutput& output) {
  return RenderContext{
      .shared = &shared,
      .targetFill = 120.0,
      .outputSampleType = SampleType::Float32,
      .bufferFrames = kBuffer,
      .periodFrames = kPeriod,
      .renderClient = &output,
      .client = &output,
      .captureDriven = true,
      .queueFrames = kQueue,
  };
}

// Served by the route thread on PulseAudio (a 2 ms period, the output kept at two periods): each
// pass tops the output up in one write. The frames it plays while the pass runs are the next
// pass's to write, not a write of their own each (every write is a message that wakes the
// server; chasing the position wrote a frame at a time, up to the pass's last write).
TEST(RouteRenderSide, APassTopsAnOutputFollowingItsPlaybackUpInOneWrite) {
  for (const std::uint32_t playedPerQuery : {1u, 2u}) {
    SCOPED_TRACE(playedPerQuery);
    EngineShared shared;
    shared.reset(48000);
    PlaybackOutput output(kBuffer, playedPerQuery);
    RenderSide render(pulseRoute(shared, output));
    const std::vector<float> tone(2 * 2000, 0.5f);
    ASSERT_EQ(shared.fifo.write(tone.data(), 2000), 2000u);  // past the refill threshold
    for (int i = 0; i < 20; ++i) {
      if (i > 0) {
        output.play(kPeriod);
        ASSERT_EQ(shared.fifo.write(tone.data(), kPeriod), kPeriod);
      }
      output.writes.clear();
      ASSERT_TRUE(render.pass());
      EXPECT_EQ(output.writes.size(), 1u) << "pass " << i;
      EXPECT_GE(output.held(), kQueue - 2 * playedPerQuery) << "pass " << i;
      EXPECT_LE(output.held(), kQueue) << "pass " << i;
    }
    EXPECT_EQ(shared.underruns.load(), 0);
  }
}

// Served by the route thread on PulseAudio: an output that the server ran dry while the FIFO
// held sound for it (a machine that could not keep the output fed) leaves a gap the listener
// hears, and each such run-out counts as an underrun, so that repeated ones switch to Audio Safe
// Mode. A source that stops drains the FIFO first: the output it leaves empty is not counted,
// only the dry spell, once, when the source comes back.
TEST(RouteRenderSide, AnOutputThatRanOutWhileTheFifoHeldSoundCountsAsAnUnderrun) {
  struct Case {
    const char* what;
    bool sourceStops;  // else the output is played out whole before passes 5, 8 and 11
    int underruns;
  };
  for (const Case& c : {Case{"output ran out three times", false, 3},
                        Case{"source ran dry and came back", true, 1}}) {
    SCOPED_TRACE(c.what);
    EngineShared shared;
    shared.reset(48000);
    PlaybackOutput output(kBuffer, 0);
    RenderSide render(pulseRoute(shared, output));
    const std::vector<float> tone(2 * 2000, 0.5f);
    ASSERT_EQ(shared.fifo.write(tone.data(), 2000), 2000u);  // past the refill threshold
    // (While the output ran out, the capture's packets came all the same: the FIFO holds them.)
    auto step = [&](bool runOut, bool feed) {
      output.play(runOut ? output.held() : kPeriod);
      const std::uint32_t frames = runOut ? kPeriod + kQueue : kPeriod;
      if (feed) {
        ASSERT_EQ(shared.fifo.write(tone.data(), frames), frames);
      }
      ASSERT_TRUE(render.pass());
    };
    ASSERT_TRUE(render.pass());
    for (int i = 1; i < 40; ++i)
      step(!c.sourceStops && (i == 5 || i == 8 || i == 11), !c.sourceStops);
    if (c.sourceStops) {
      EXPECT_EQ(shared.underruns.load(), 0);  // the FIFO ran dry, then the output
      ASSERT_EQ(shared.fifo.write(tone.data(), 2000), 2000u);
      for (int i = 0; i < 4; ++i) step(false, false);
    }
    EXPECT_EQ(shared.underruns.load(), c.underruns);
    EXPECT_EQ(render.outputRanOut(), c.sourceStops ? 1u : 3u);
  }
}

}  // namespace

}  // namespace korvane::relay
