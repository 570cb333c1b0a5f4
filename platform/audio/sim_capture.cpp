// Capture streams of the simulated world: one packet per device period, made of the device's
// signal, the loopback of the device mix and the sessions' signals that the stream hears; an
// overflowing buffer drops its oldest packets and flags the next one.
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

namespace {

// Works out what has been captured from the clock instead of storing audio: the packets ready are
// the complete periods elapsed minus packetsTaken. The service class only forwards through
// locked() to the AudioClient methods below it. A reader gets a packet and then releases it;
// `holding` enforces that order, and packetsTaken moves only on a release or an overflow. Mixing a
// packet advances the signals, so each packet is mixed on its first request and cached under its
// number.
class CaptureService final : public ClientService<IAudioCaptureClient, IID_IAudioCaptureClient> {
 public:
  using ClientService::ClientService;
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition) override {
    return locked(&AudioClient::captureGetBuffer, data, frames, flags, devicePosition, qpcPosition);
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    return locked(&AudioClient::captureReleaseBuffer, frames);
  }
  HRESULT GetNextPacketSize(UINT32* frames) override {
    return locked(&AudioClient::captureNextPacketSize, frames);
  }
};

}  // namespace

IAudioCaptureClient* newCaptureService(std::shared_ptr<World> world, AudioClient* client) {
  return new CaptureService(std::move(world), client);
}

HRESULT AudioClient::captureNextPacketSize(UINT32* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  const HRESULT scripted = check("GetNextPacketSize");
  if (FAILED(scripted)) return scripted;
  // A scripted AUDCLNT_S_BUFFER_EMPTY: no packet is ready (the source has stopped delivering,
  // as a loopback capture does while nothing plays); the device clock runs on.
  if (scripted == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
  const std::int64_t produced = started ? elapsedAt(Clock::now()) : elapsedBeforeStart;
  // Only complete periods count: with periodFrames 480, 1500 frames produced and 1 packet taken,
  // 1500 / 480 - 1 leaves 2 packets.
  std::int64_t available = produced / periodFrames - packetsTaken;
  const std::int64_t keep = std::max<std::int64_t>(1, bufferFrames / periodFrames);
  if (available > keep) {
    // The buffer overflowed: the oldest packets are gone.
    const std::int64_t drop = available - keep;
    const auto dropped = static_cast<std::size_t>(drop * periodFrames);
    // The signals move past the lost frames too, so that the next packet carries the sound of its
    // own time and not that of the dropped one.
    if (deviceSignal) deviceSignal->skip(dropped, rate);
    for (SessionSignal& s : sessionSignals) s.signal.skip(dropped, rate);
    packetsTaken += drop;
    cachedPacket = -1;
    discontinuity = true;
    available = keep;
  }
  if (available > 0) *frames = periodFrames;
  return S_OK;
}

HRESULT AudioClient::captureGetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                      UINT64* devicePosition, UINT64* qpcPosition) {
  if (!data || !frames || !flags) return E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (const HRESULT hr = check("GetBuffer", "IAudioCaptureClient::GetBuffer"); FAILED(hr))
    return hr;
  if (holding) return AUDCLNT_E_OUT_OF_ORDER;
  UINT32 next = 0;
  captureNextPacketSize(&next);
  // `next` is also 0 when the size query fails, because the query clears it first; the reader then
  // sees an empty buffer.
  if (next == 0) return AUDCLNT_S_BUFFER_EMPTY;
  const std::int64_t first = packetsTaken * periodFrames;  // stream frame of the packet's start
  // After a release of 0 frames the same packet is asked for again. It comes from the cache,
  // because a second mix would advance the signals twice.
  if (cachedPacket != packetsTaken) {
    const std::size_t samples = scratch.size();
    std::fill(scratch.begin(), scratch.end(), 0.0f);
    bool audible = false;
    World& w = world();
    if (deviceSignal) {
      deviceSignal->add(scratch.data(), periodFrames, channels, rate);
      // For a capture device a quiet signal is not enough for the silent flag: silentFlagged()
      // must hold as well.
      audible =
          deviceSignal->audible() || (kind == Kind::Capture && !deviceSignal->silentFlagged());
    }
    if (kind == Kind::Loopback) {
      Device& d = *device;
      // The device mix is brought up to now before this packet's frames are read from it.
      w.sync(d, Clock::now());
      if (rate == d.rate) {
        const int common = std::min(channels, d.channels);
        for (UINT32 i = 0; i < periodFrames; ++i) {
          const std::int64_t at = deviceFrameOf(first + i);
          // Only frames from mixBase up to, but not including, syncedTo can be read; others add
          // nothing.
          if (at < d.mixBase || at >= d.syncedTo) continue;
          const float* in = d.mixFrame(at);
          for (int c = 0; c < common; ++c) {
            scratch[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] += in[c];
            audible = audible || in[c] != 0.0f;
          }
        }
      }
    }
    // Which processes are heard (process loopback: the target's tree, or everything else).
    std::vector<DWORD> tree;
    if (kind == Kind::ProcessLoopback) {
      tree.push_back(targetPid);
      // The list grows while it is scanned, so grandchildren are found too: target 10, with 20
      // under 10 and 30 under 20, gives 10, 20, 30. Skipping listed pids makes a parent cycle end.
      for (std::size_t grown = 0; grown < tree.size(); ++grown)
        for (const ProcessSetup& p : w.processes)
          if (p.parent == tree[grown] && p.pid != tree[grown] &&
              std::find(tree.begin(), tree.end(), p.pid) == tree.end())
            tree.push_back(p.pid);
    }
    for (SessionSignal& s : sessionSignals) {
      const ProcessSetup& p = w.processes[s.process];
      const bool inTree = std::find(tree.begin(), tree.end(), p.pid) != tree.end();
      // One comparison serves both modes: with includeTree true the processes in the tree are
      // heard, with false those outside it.
      const bool heard =
          p.running && p.sessions[s.session].state == AudioSessionStateActive &&
          w.devices[static_cast<std::size_t>(s.device)]->state == DEVICE_STATE_ACTIVE &&
          (kind != Kind::ProcessLoopback || inTree == includeTree);
      if (heard) {
        s.signal.add(scratch.data(), periodFrames, channels, rate);
        audible = audible || s.signal.audible();
      } else {
        // An unheard session keeps advancing, so it comes back at the right place when it is heard
        // again.
        s.signal.skip(periodFrames, rate);
      }
    }
    packetFlags = audible ? 0 : AUDCLNT_BUFFERFLAGS_SILENT;
    if (discontinuity) packetFlags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    // The flag now lives in packetFlags, so reading this packet again repeats it while the next
    // packet starts without it.
    discontinuity = false;
    floatsToFormat(scratch.data(), packet.data(), samples, sample);
    cachedPacket = packetsTaken;
  }
  const bool stamped = processLoopback || device->setup.timestamps;
  *data = packet.data();
  *frames = periodFrames;
  *flags = packetFlags;
  // Dropped packets count here, so the position jumps by the lost frames after an overflow.
  if (devicePosition) *devicePosition = static_cast<UINT64>(first);
  if (qpcPosition) {
    // The time at which the packet's first frame was captured.
    const double at = static_cast<double>(streamOrigin + first);
    *qpcPosition = stamped ? static_cast<UINT64>(world().qpcAt(timeOfPosition(at))) : 0;
  }
  holding = true;
  return S_OK;
}

HRESULT AudioClient::captureReleaseBuffer(UINT32 frames) {
  if (const HRESULT hr = check("ReleaseBuffer", "IAudioCaptureClient::ReleaseBuffer"); FAILED(hr))
    return hr;
  if (!holding) return AUDCLNT_E_OUT_OF_ORDER;
  // A packet is released whole or not at all: 0 leaves it to be read again, periodFrames consumes
  // it.
  if (frames != 0 && frames != periodFrames) return AUDCLNT_E_INVALID_SIZE;
  holding = false;
  if (frames == periodFrames) ++packetsTaken;
  return S_OK;
}

}  // namespace korvane::audio::sim
