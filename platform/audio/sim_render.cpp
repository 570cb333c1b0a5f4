// Render streams of the simulated world and the device mix: streams take whole periods from their
// queues at period boundaries of the device clock and add them to the device's mix ring, which
// loopback capture and the recording read. Underruns are noted in the recording's events.
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

namespace {

class RenderService final : public ClientService<IAudioRenderClient, IID_IAudioRenderClient> {
 public:
  using ClientService::ClientService;
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    return locked(&AudioClient::renderGetBuffer, frames, data);
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    return locked(&AudioClient::renderReleaseBuffer, frames, flags);
  }
};

}  // namespace

IAudioRenderClient* newRenderService(std::shared_ptr<World> world, AudioClient* client) {
  return new RenderService(std::move(world), client);
}

void World::sync(Device& d, Clock::time_point now) {
  if (d.setup.flow != eRender) return;
  const auto present = static_cast<std::int64_t>(std::floor(seconds(now) * d.frameRate));
  if (d.mix.empty()) {
    d.mixFrames = static_cast<std::int64_t>(d.rate) * 2;
    d.mix.assign(static_cast<std::size_t>(d.mixFrames * d.channels), 0.0f);
    d.mixBase = present - d.mixFrames / 2;
  }
  // Half of the mix lies behind the present (for loopback and the recording), half ahead (for
  // periods already taken from the streams). Frames that fall out behind free their slots for
  // frames as far ahead.
  const std::int64_t base = present - d.mixFrames / 2;
  if (base > d.mixBase) {
    for (std::int64_t f = std::max(d.mixBase, base - d.mixFrames); f < base; ++f)
      std::fill_n(d.mixFrame(f), d.channels, 0.0f);
    d.mixBase = base;
  }
  for (AudioClient* c : d.clients)
    if (c->kind == Kind::Render && c->started && !c->lost)
      c->advanceRender(now, d.mixBase, d.mixBase + d.mixFrames);
  if (present > d.syncedTo) d.syncedTo = present;
  if (d.recording && d.recordedTo < d.syncedTo) {
    std::vector<float> zeros;
    while (d.recordedTo < std::min(d.mixBase, d.syncedTo)) {
      const std::int64_t n =
          std::min<std::int64_t>(std::min(d.mixBase, d.syncedTo) - d.recordedTo, 4800);
      zeros.assign(static_cast<std::size_t>(n * d.channels), 0.0f);
      d.recording->write(zeros.data(), static_cast<std::size_t>(n));
      d.recordedTo += n;
    }
    while (d.recordedTo < d.syncedTo) {
      const std::int64_t at = ((d.recordedTo % d.mixFrames) + d.mixFrames) % d.mixFrames;
      const std::int64_t n = std::min(d.syncedTo - d.recordedTo, d.mixFrames - at);
      d.recording->write(d.mixFrame(d.recordedTo), static_cast<std::size_t>(n));
      d.recordedTo += n;
    }
  }
}

std::int64_t AudioClient::deviceFrameOf(std::int64_t streamFrame) const {
  // At the device's own rate the stream clock is the device clock: frame for frame, with no
  // rounding that could play one frame twice and skip the next.
  if (rate == device->rate) return streamOrigin + streamFrame;
  const double streamPos = static_cast<double>(streamOrigin + streamFrame);
  return static_cast<std::int64_t>(std::floor(streamPos * device->frameRate / frameRate + 1e-9));
}

void AudioClient::noteUnderrun(std::int64_t streamFrame, std::int64_t frames) {
  if (!device->recording) return;
  if (underrunStart >= 0 && underrunStart + underrunFrames == streamFrame) {
    underrunFrames += frames;
    return;
  }
  flushUnderrun();
  underrunStart = streamFrame;
  underrunFrames = frames;
}

void AudioClient::flushUnderrun() {
  if (underrunStart < 0 || !device || !device->recording) return;
  const std::int64_t from = deviceFrameOf(underrunStart) - device->recordingOrigin;
  const std::int64_t to = deviceFrameOf(underrunStart + underrunFrames) - device->recordingOrigin;
  device->recording->note("{\"event\":\"underrun\",\"frame\":" + std::to_string(from) +
                          ",\"frames\":" + std::to_string(to - from) + "}");
  underrunStart = -1;
  underrunFrames = 0;
}

void AudioClient::advanceRender(Clock::time_point now, std::int64_t mixLow, std::int64_t mixHigh) {
  // The device takes one period at Start and one at every period boundary after it; each plays
  // during the period that follows.
  const double q = streamPosition(now);
  const auto due =
      static_cast<std::int64_t>(std::floor((q - static_cast<double>(startFrame)) / periodFrames)) +
      1;
  Device& d = *device;
  const int common = std::min(channels, d.channels);
  while (pullsThisStart < due) {
    const auto take = static_cast<std::int64_t>(std::min<std::size_t>(periodFrames, queued));
    auto frameOf = [this](std::int64_t i) {
      return &queue[((queueHead + static_cast<std::size_t>(i)) % queueCapacity) *
                    static_cast<std::size_t>(channels)];
    };
    if (rate == d.rate) {
      for (std::int64_t i = 0; i < take; ++i) {
        const std::int64_t at = deviceFrameOf(elapsed + i);
        if (at < mixLow || at >= mixHigh) continue;
        const float* frame = frameOf(i);
        float* out = d.mixFrame(at);
        for (int c = 0; c < common; ++c) out[c] += frame[c];
      }
    } else {
      // A converted stream: every device frame of the period takes its nearest earlier frame.
      const std::int64_t first = deviceFrameOf(elapsed);
      const std::int64_t end = deviceFrameOf(elapsed + take);
      for (std::int64_t at = std::max(first, mixLow); at < std::min(end, mixHigh); ++at) {
        const auto j = static_cast<std::int64_t>(
                           std::floor(static_cast<double>(at) * frameRate / d.frameRate)) -
                       streamOrigin - elapsed;
        const float* frame = frameOf(std::clamp<std::int64_t>(j, 0, take - 1));
        float* out = d.mixFrame(at);
        for (int c = 0; c < common; ++c) out[c] += frame[c];
      }
    }
    queueHead = (queueHead + static_cast<std::size_t>(take)) % queueCapacity;
    queued -= static_cast<std::size_t>(take);
    lastPullStart = elapsed;
    lastPullData = static_cast<std::uint64_t>(take);
    pulledData += static_cast<std::uint64_t>(take);
    if (take < periodFrames) {
      noteUnderrun(elapsed + take, periodFrames - take);
    } else if (underrunStart >= 0) {
      flushUnderrun();
    }
    elapsed += periodFrames;
    ++pullsThisStart;
  }
}

std::uint64_t AudioClient::playedAt(Clock::time_point now) {
  // Data frames played: all of the earlier periods, and of the latest one as far as it got.
  const double into = streamPosition(now) - static_cast<double>(streamOrigin + lastPullStart);
  const double partial = std::clamp(into, 0.0, static_cast<double>(lastPullData));
  return pulledData - lastPullData + static_cast<std::uint64_t>(partial);
}

HRESULT AudioClient::renderGetBuffer(UINT32 frames, BYTE** data) {
  if (!data) return E_POINTER;
  *data = nullptr;
  if (const HRESULT hr = check("GetBuffer", "IAudioRenderClient::GetBuffer"); FAILED(hr)) return hr;
  if (bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
  world().sync(*device, Clock::now());
  if (frames > queueCapacity - queued) return AUDCLNT_E_BUFFER_TOO_LARGE;
  bufferOut = true;
  bufferOutFrames = frames;
  *data = staging.data();
  return S_OK;
}

HRESULT AudioClient::renderReleaseBuffer(UINT32 frames, DWORD flags) {
  if (const HRESULT hr = check("ReleaseBuffer", "IAudioRenderClient::ReleaseBuffer"); FAILED(hr))
    return hr;
  if (!bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
  if (frames > bufferOutFrames) return AUDCLNT_E_INVALID_SIZE;
  bufferOut = false;
  const auto ch = static_cast<std::size_t>(channels);
  std::size_t tail = (queueHead + queued) % queueCapacity;
  for (UINT32 i = 0; i < frames; ++i) {
    float* out = &queue[tail * ch];
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
      std::fill_n(out, ch, 0.0f);
    else
      formatToFloats(&staging[static_cast<std::size_t>(i) * blockAlign], out, ch, sample);
    tail = (tail + 1) % queueCapacity;
  }
  queued += frames;
  return S_OK;
}

}  // namespace korvane::audio::sim
