/*
 * Runs the relay's signal chain on blocks of float samples and takes in changed settings between
 * blocks. After a successful prepare(), deinterleave() places source frames in the speaker buffers
 * at offset fill, and process() turns a full block into two ears: up-mix, renderer or bypass mix,
 * EQ, gains, limiter, then interleaved output. New EQ cascades and renderers arrive through the
 * pending slots of LiveControl, and the replaced ones return through its retired slots, so that
 * they are freed outside process(). Both deinterleave() and process() leave fill as it is.
 */
#include "relay/processor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>

#include "relay/hrir_set.h"
#include "relay/parametric_eq.h"

namespace korvane::relay {

// The slots own their objects through raw pointers, so whatever was never adopted or swept is
// freed here; an empty slot deletes null, which does nothing.
LiveControl::~LiveControl() {
  delete pendingEq.exchange(nullptr);
  delete retiredEq.exchange(nullptr);
  delete pendingRenderer.exchange(nullptr);
  delete retiredRenderer.exchange(nullptr);
}

LiveControl& liveControl() {
  static LiveControl live;
  return live;
}

// The retired slot is emptied first, because adoptLive() takes an offer only while that slot is
// free. The exchange then makes this call the sole owner of an offer not yet adopted: of two
// offers made within one block, the second deletes the first.
void offerEq(LiveControl& live, std::unique_ptr<EqCascade> eq) {
  delete live.retiredEq.exchange(nullptr, std::memory_order_acq_rel);
  delete live.pendingEq.exchange(eq.release(), std::memory_order_acq_rel);
}

// Works as offerEq() does. An offer made during a renderer change stays pending until that change
// ends, or until a later offer replaces it.
void offerRenderer(LiveControl& live, std::unique_ptr<BinauralRenderer> renderer) {
  delete live.retiredRenderer.exchange(nullptr, std::memory_order_acq_rel);
  delete live.pendingRenderer.exchange(renderer.release(), std::memory_order_acq_rel);
}

// Frees what process() handed back without making a new offer; pending objects stay in place.
void sweepRetired(LiveControl& live) {
  delete live.retiredEq.exchange(nullptr, std::memory_order_acq_rel);
  delete live.retiredRenderer.exchange(nullptr, std::memory_order_acq_rel);
}

// Returns one speaker slot per source channel, with -1 for a channel that is not heard. With a
// mask, channels follow the set bits from lowest to highest: six channels with mask 1551
// (1+2+4+8+512+1024) give FL, FR, FC, LFE, SL, SR.
std::vector<std::int32_t> buildChannelMap(std::int32_t channels, std::uint32_t channelMask) {
  const std::size_t n = channels > 0 ? static_cast<std::size_t>(channels) : 0;
  std::vector<std::int32_t> map(n, -1);
  if (channelMask != 0) {
    // Speaker position bit -> slot.
    const auto slotOf = [](std::uint32_t bit) -> std::int32_t {
      switch (bit) {
        case 1:
          return speaker::FL;
        case 2:
          return speaker::FR;
        case 4:
          return speaker::FC;
        case 8:
          return speaker::LFE;
        case 16:
          return speaker::BL;
        case 32:
          return speaker::BR;
        case 64:
          return speaker::FL;  // front left of centre
        case 128:
          return speaker::FR;  // front right of centre
        case 256:
          return speaker::FC;  // back centre
        case 512:
          return speaker::SL;
        case 1024:
          return speaker::SR;
        default:
          return -1;
      }
    };
    std::size_t next = 0;
    for (int b = 0; b < 32 && next < n; ++b) {
      const std::uint32_t bit = 1u << b;
      // A bit without a slot still uses up its channel, so the channels after it stay aligned.
      // Channels left over once the bits run out keep -1.
      if (channelMask & bit) map[next++] = slotOf(bit);
    }
    return map;
  }
  if (n == 1) {
    map[0] = speaker::FC;
  } else if (n == 2) {
    map[0] = speaker::FL;
    map[1] = speaker::FR;
  } else {
    // Without a mask, three or more channels take the slots in numeric order, and those past the
    // last slot keep -1.
    for (std::size_t i = 0; i < n && i < speaker::kCount; ++i)
      map[i] = static_cast<std::int32_t>(i);
  }
  return map;
}

Processor::Processor() = default;
Processor::~Processor() = default;

// Balance only attenuates: a positive value lowers the left ear, a negative one the right. Gain 0,
// boost 6 and balance 3 give 3 dB left (about 1.41) and 6 dB right (about 2.0). The inputs are
// remembered so that adoptLive() calls pow only after a change.
void Processor::computeGains(double gainDb, double boostDb, double balanceDb) {
  gainL_ = static_cast<float>(std::pow(10.0, (gainDb + boostDb - std::max(balanceDb, 0.0)) / 20));
  gainR_ = static_cast<float>(std::pow(10.0, (gainDb + boostDb + std::min(balanceDb, 0.0)) / 20));
  lastGainDb_ = gainDb;
  lastBoostDb_ = boostDb;
  lastBalanceDb_ = balanceDb;
}

// Returns false with errorText set when a step fails. Members may already have changed by then, so
// process() needs a later call that returns true.
bool Processor::prepare(const ProcessorSettings& settings, std::int32_t sourceChannels,
                        const std::vector<std::int32_t>& map, std::string& errorText,
                        std::vector<std::string>* logLines) {
  if (sourceChannels < 1) {
    errorText = "the source has no channels";
    return false;
  }
  // Buffers grow with the block (about 400 bytes per frame); beyond this limit the memory
  // would be promised by the system and then fail when touched, killing the process.
  if (settings.block > kMaxProcessorBlock) {
    errorText = "cannot allocate the signal chain for block " + std::to_string(settings.block) +
                " (at most " + std::to_string(kMaxProcessorBlock) + " frames)";
    return false;
  }
  try {
    rate = settings.rate;
    block = settings.block;
    channels = sourceChannels;
    channelMap_ = map;
    // A short map is padded with unheard channels and a long one cut, so deinterleave() can index
    // it by source channel.
    channelMap_.resize(static_cast<std::size_t>(sourceChannels), -1);
    fill = 0;
    bypass_ = settings.bypass;

    computeGains(settings.gainDb, settings.boostDb, settings.balanceDb);
    limiter_.prepare(rate, -1.0, 80.0);

    // The pointers are taken after assign(), which may move the storage; later code writes into
    // the buffers without resizing them.
    for (int s = 0; s < speaker::kCount; ++s) {
      speakers_[s].assign(block, 0.0f);
      speakerPtrs_[s] = speakers_[s].data();
    }
    outL_.assign(block, 0.0f);
    outR_.assign(block, 0.0f);
    interleaved.assign(2 * block, 0.0f);

    // Every style is prepared here, so a change of style while running needs only a reset.
    for (std::size_t s = 0; s < kUpmixStyles; ++s)
      upmixers_[s].prepare(rate, upmixPreset(static_cast<std::int32_t>(s)));
    for (int s = 0; s < speaker::kCount; ++s) {
      upmixOut_[s].assign(block, 0.0f);
      upmixPtrs_[s] = upmixOut_[s].data();
    }
    style_ = settings.upmix;

    std::unique_ptr<BinauralRenderer> r =
        loadBinauralRenderer(settings.hrir, rate, block, errorText, logLines);
    if (!r) return false;
    renderer_ = std::move(r);
    // A renderer change in progress is dropped, as its renderer was accepted for the previous rate
    // and block.
    incoming_.reset();
    waitBlocks_ = fadeBlocks_ = fadeCount_ = 0;
    newL_.assign(block, 0.0f);
    newR_.assign(block, 0.0f);

    PeqSpec spec;
    if (!settings.eq.empty()) {
      if (!readEqFile(settings.eq, spec, &errorText)) return false;
      if (logLines) logLines->push_back(eqLogLine(settings.eq, spec));
    } else if (logLines) {
      logLines->push_back("EQ: none");
    }
    // Built from the default spec when there is no EQ file, so eq_ is set after every successful
    // prepare().
    auto cascade = std::make_unique<EqCascade>();
    cascade->prepare(spec, rate, 2);
    eq_ = std::move(cascade);
  } catch (const std::bad_alloc&) {
    errorText = "cannot allocate the signal chain for block " + std::to_string(settings.block);
    return false;
  }
  return true;
}

// Requires fill + count <= block. Channel i of frame j is at j * n + i: in stereo, the right
// sample of frame 3 is at index 7.
void Processor::deinterleave(const float* frames, std::size_t count) {
  // Each slot is the sum, from 0, of the source channels mapped to it: the first of them is
  // added to 0 as it is written (which is what the sum gives: 0 + -0 is +0), later ones on top,
  // and a slot with none is cleared.
  bool written[speaker::kCount] = {};
  const std::size_t n = static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t slot = channelMap_[i];
    if (slot < 0) continue;
    float* dst = speakers_[static_cast<std::size_t>(slot)].data() + fill;
    if (written[slot]) {
      for (std::size_t j = 0; j < count; ++j) dst[j] += frames[j * n + i];
    } else {
      for (std::size_t j = 0; j < count; ++j) dst[j] = 0.0f + frames[j * n + i];
      written[slot] = true;
    }
  }
  // Clearing is needed on each call because the buffers still hold the last block, possibly up-mix
  // output in all slots.
  for (int s = 0; s < speaker::kCount; ++s)
    if (!written[s])
      std::fill(speakers_[s].begin() + static_cast<std::ptrdiff_t>(fill),
                speakers_[s].begin() + static_cast<std::ptrdiff_t>(fill + count), 0.0f);
}

// Called at the start of process(), with live set. It takes no lock: an offer that can't be taken
// now waits for a later block.
void Processor::adoptLive() {
  LiveControl& lc = *live;

  // EQ hand-off: adopt a pending cascade only while the retired slot is free.
  if (EqCascade* offered = lc.pendingEq.load(std::memory_order_acquire);
      offered && !lc.retiredEq.load(std::memory_order_acquire)) {
    // Fails when offerEq() has swapped the pointer since the load; the newer cascade is then found
    // on the next block.
    if (lc.pendingEq.compare_exchange_strong(offered, nullptr, std::memory_order_acq_rel)) {
      // The offering side only empties this slot, so it is still free and the store overwrites
      // nothing.
      lc.retiredEq.store(eq_.release(), std::memory_order_release);
      eq_.reset(offered);
    }
  }

  // The three values are read separately, so one block may mix old and new ones; the next block
  // catches up.
  const double g = lc.gainDb.load(std::memory_order_relaxed);
  const double b = lc.boostDb.load(std::memory_order_relaxed);
  const double bal = lc.balanceDb.load(std::memory_order_relaxed);
  if (g != lastGainDb_ || b != lastBoostDb_ || bal != lastBalanceDb_) computeGains(g, b, bal);

  bypass_ = lc.bypass.load(std::memory_order_relaxed);

  // Renderer hand-off, only while no change is in progress.
  if (!incoming_) {
    if (BinauralRenderer* offered = lc.pendingRenderer.load(std::memory_order_acquire);
        offered && !lc.retiredRenderer.load(std::memory_order_acquire)) {
      if (lc.pendingRenderer.compare_exchange_strong(offered, nullptr, std::memory_order_acq_rel)) {
        // The render buffers hold exactly block samples, so a renderer for another block size
        // could not be run here.
        if (offered->rate == rate && offered->block() == block) {
          incoming_.reset(offered);
          // ceil(taps / block) + 1 blocks for the new renderer to fill its history.
          waitBlocks_ = (offered->taps + block - 1) / block + 1;
          // About 30 ms, rounded to whole blocks and at least one: at rate 48000 and block 256,
          // 1440 / 256 + 0.5 = 6.125 gives 6.
          fadeBlocks_ = std::max<std::size_t>(
              1, static_cast<std::size_t>(rate * 0.03 / static_cast<double>(block) + 0.5));
          fadeCount_ = 0;
        } else {
          // Built for another rate or block: refused, freed later on another thread.
          lc.retiredRenderer.store(offered, std::memory_order_release);
        }
      }
    }
  }

  const std::int32_t st = lc.upmix.load(std::memory_order_relaxed);
  if (st != style_) {
    style_ = st;
    if (const std::optional<std::size_t> slot = upmixSlot(st)) upmixers_[*slot].reset();
  }
}

// Expects block frames in the speaker buffers and leaves the result in interleaved. The measured
// time includes adoptLive().
void Processor::process() {
  const auto start = std::chrono::steady_clock::now();
  bool mute = false;
  if (live) {
    adoptLive();
    mute = live->mute.load(std::memory_order_relaxed);
  }

  // Up-mix a stereo source.
  const std::optional<std::size_t> upmixSlotNow = upmixSlot(style_);
  if (channels == 2 && upmixSlotNow && !bypass_) {
    upmixers_[*upmixSlotNow].process(speakerPtrs_[speaker::FL], speakerPtrs_[speaker::FR],
                                     upmixPtrs_.data(), block);
    // The up-mixer reads FL and FR, so it writes to separate buffers first. Copying back, rather
    // than swapping, keeps speakerPtrs_ valid.
    for (int s = 0; s < speaker::kCount; ++s)
      std::copy(upmixOut_[s].begin(), upmixOut_[s].end(), speakers_[s].begin());
  }

  // Ears.
  if (bypass_) {
    // About 1 / sqrt(2), or -3 dB. Front channels pass at full level, so plain stereo is
    // unchanged; a centre sample of 1 adds 0.7071 to both ears. EQ, gains and limiter still apply
    // in bypass.
    const float k = 0.7071f;
    const float* fl = speakerPtrs_[speaker::FL];
    const float* fr = speakerPtrs_[speaker::FR];
    const float* fc = speakerPtrs_[speaker::FC];
    const float* lfe = speakerPtrs_[speaker::LFE];
    const float* bl = speakerPtrs_[speaker::BL];
    const float* br = speakerPtrs_[speaker::BR];
    const float* sl = speakerPtrs_[speaker::SL];
    const float* sr = speakerPtrs_[speaker::SR];
    for (std::size_t i = 0; i < block; ++i) {
      outL_[i] = (((lfe[i] + fc[i]) + sl[i]) + bl[i]) * k + fl[i];
      outR_[i] = (((lfe[i] + fc[i]) + sr[i]) + br[i]) * k + fr[i];
    }
  } else {
    renderer_->render(speakerPtrs_.data(), outL_.data(), outR_.data());
  }

  // Renderer change in progress.
  if (incoming_) {
    // The new renderer gets the same input while the old one is still heard, and its output is
    // discarded until waitBlocks_ reaches 0. Under bypass the counts go on, but nothing is
    // blended.
    incoming_->render(speakerPtrs_.data(), newL_.data(), newR_.data());
    if (waitBlocks_ > 0) {
      --waitBlocks_;
    } else {
      if (!bypass_) {
        const float denom = static_cast<float>(block * fadeBlocks_);
        const std::size_t base = block * fadeCount_;
        for (std::size_t i = 0; i < block; ++i) {
          // Rises across all fade blocks: with block 256 and 6 blocks, from 1/1536 to (255 + 1280
          // + 1)/1536 = 1. The last sample is thus wholly the new renderer's, and the switch makes
          // no step.
          const float f = static_cast<float>(i + base + 1) / denom;
          outL_[i] = outL_[i] + (newL_[i] - outL_[i]) * f;
          outR_[i] = outR_[i] + (newR_[i] - outR_[i]) * f;
        }
      }
      if (++fadeCount_ >= fadeBlocks_) {
        // The retired slot is known to be empty: a renderer is adopted only while it is.
        live->retiredRenderer.store(renderer_.release(), std::memory_order_release);
        // The move also empties incoming_, which lets adoptLive() accept the next renderer.
        renderer_ = std::move(incoming_);
      }
    }
  }

  if (eq_) {
    float* ears[2] = {outL_.data(), outR_.data()};
    eq_->process(ears, 2, block);
  }

  // A gain of 1 (no gain, boost or balance, the defaults) leaves every sample as it is.
  if (gainL_ != 1.0f || gainR_ != 1.0f) {
    for (std::size_t i = 0; i < block; ++i) {
      outL_[i] *= gainL_;
      outR_[i] *= gainR_;
    }
  }

  // Placed after the gains so that boosted samples are limited too. A result below 1 counts the
  // block once in limitedBlocks.
  const float lowest = limiter_.process(outL_.data(), outR_.data(), block);

  // Mute, peaks and interleave in one pass over the ears.
  float pl = 0, pr = 0;
  // Only the output is silenced: the stages above have already run, so their state follows the
  // signal through a mute. The peaks of a muted block are 0.
  if (mute) {
    std::fill(outL_.begin(), outL_.end(), 0.0f);
    std::fill(outR_.begin(), outR_.end(), 0.0f);
    std::fill(interleaved.begin(), interleaved.end(), 0.0f);
  } else {
    const float* __restrict l = outL_.data();
    const float* __restrict r = outR_.data();
    float* __restrict out = interleaved.data();
    for (std::size_t i = 0; i < block; ++i) {
      pl = std::max(pl, std::abs(l[i]));
      pr = std::max(pr, std::abs(r[i]));
      out[2 * i] = l[i];
      out[2 * i + 1] = r[i];
    }
  }
  // The shared peaks are only raised here, so they hold the largest value across blocks until
  // changed elsewhere.
  if (live) {
    if (pl > live->peakL.load(std::memory_order_relaxed))
      live->peakL.store(pl, std::memory_order_relaxed);
    if (pr > live->peakR.load(std::memory_order_relaxed))
      live->peakR.store(pr, std::memory_order_relaxed);
  }

  if (lowest < 1.0f) limitedBlocks.fetch_add(1, std::memory_order_relaxed);

  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // Nanoseconds to microseconds: 1500000 ns is stored as 1500.
  const double us = static_cast<double>(ns) * 0.001;
  lastDspUs.store(us, std::memory_order_relaxed);
  if (us > maxDspUs.load(std::memory_order_relaxed)) maxDspUs.store(us, std::memory_order_relaxed);
}

}  // namespace korvane::relay
