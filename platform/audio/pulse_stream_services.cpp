// The services of a pulse audio client: capture packets from the packet queue, render buffers into
// the playback ring, and the stream clock. None of their calls takes a lock, except a turn of
// the stream's own loop when nobody has run it for a while.
#include <cstdint>

#include "platform/audio/pulse_client.h"

namespace korvane::audio::pulse {
namespace {

// Hands out the packets at the front of the queue in place, without copying. GetBuffer only looks
// at the front packet and ReleaseBuffer removes it, so calling GetBuffer again before the release
// gives the same packet.
class CaptureService final
    : public Service<IAudioCaptureClient, IID_IAudioCaptureClient, World, IUnknown> {
 public:
  CaptureService(std::shared_ptr<World> w, std::shared_ptr<StreamState> s, IUnknown* owner)
      : Service(std::move(w), owner), s_(std::move(s)) {}
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition) override {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    // Runs before the lost check and the look at the queue, so that whatever a turn of the loop
    // brings in already counts for this call.
    s_->pumpIfIdle();
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    s_->takeCaptured();
    const std::uint8_t* d = nullptr;
    std::uint32_t n = 0, f = 0;
    std::uint64_t qpc = 0, pos = 0;
    // An empty queue gives a success code, not a failure: callers must look at the code or at the
    // zero frame count.
    if (!s_->queue->front(&d, &n, &f, &qpc, &pos)) return AUDCLNT_S_BUFFER_EMPTY;
    *data = const_cast<BYTE*>(d);
    *frames = n;
    *flags = f;
    if (devicePosition) *devicePosition = pos;
    if (qpcPosition) *qpcPosition = qpc;
    held_ = n;
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    // Releasing nothing keeps the packet: held_ stands and the next GetBuffer returns it again.
    if (frames == 0) return S_OK;
    // A packet is released whole or not at all: of 480 frames held, a release of 240 is refused
    // and the packet stays. With nothing held, any count but zero is refused.
    if (frames != held_) return AUDCLNT_E_INVALID_SIZE;
    held_ = 0;
    s_->queue->pop();
    return S_OK;
  }
  HRESULT GetNextPacketSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    *frames = 0;
    s_->pumpIfIdle();
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    s_->takeCaptured();
    *frames = s_->queue->nextFrames();
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
  // Frames of the packet given out and not yet released; 0 if none.
  std::uint32_t held_ = 0;
};

// The client fills the linear staging buffer, and ReleaseBuffer copies it into the ring, so the
// client never sees the ring wrap.
class RenderService final
    : public Service<IAudioRenderClient, IID_IAudioRenderClient, World, IUnknown> {
 public:
  RenderService(std::shared_ptr<World> w, std::shared_ptr<StreamState> s, IUnknown* owner)
      : Service(std::move(w), owner), s_(std::move(s)) {}
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    RenderStream* rs = s_->renderStream.get();
    s_->pumpIfIdle();
    if (rs->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::uint32_t padding = rs->padding();
    // The padding can exceed the buffer, since the ring holds more than the client may fill; the
    // test keeps the unsigned difference from wrapping. With 960 buffer frames, a padding of 480
    // leaves 480, and one of 1000 leaves 0.
    std::uint32_t room = s_->bufferFrames > padding ? s_->bufferFrames - padding : 0;
    if (frames > room) return AUDCLNT_E_BUFFER_TOO_LARGE;
    s_->staged = frames;
    *data = s_->staging.data();
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    RenderStream* rs = s_->renderStream.get();
    if (rs->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    // Fewer frames than staged may be released: of 480 staged, 300 are written and the rest is
    // dropped.
    if (frames > s_->staged) return AUDCLNT_E_INVALID_SIZE;
    // Cleared before the write, so even after a failed write the client needs a new GetBuffer.
    s_->staged = 0;
    if (frames == 0) return S_OK;
    // A null source makes write fill in zeros, whatever the staging buffer holds. Write fails both
    // for a lost stream and for a full ring, hence the second look at lost.
    if (!rs->write((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? nullptr : s_->staging.data(), frames))
      return rs->lost() ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_BUFFER_TOO_LARGE;
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
};

// The play position in microseconds.
class ClockService final : public Service<IAudioClock, IID_IAudioClock, World, IUnknown> {
 public:
  ClockService(std::shared_ptr<World> w, std::shared_ptr<StreamState> s, IUnknown* owner)
      : Service(std::move(w), owner), s_(std::move(s)) {}
  // Matches the unit of GetPosition: 1500000 over this frequency is 1.5 seconds.
  HRESULT GetFrequency(UINT64* frequency) override {
    if (!frequency) return E_POINTER;
    *frequency = 1000000;
    return S_OK;
  }
  HRESULT GetPosition(UINT64* position, UINT64* qpcPosition) override {
    if (!position) return E_POINTER;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::uint64_t usec = 0, qpc = 0;
    if (s_->renderStream) {
      if (!s_->renderStream->position(&usec, &qpc)) return E_FAIL;  // no position reported yet
    } else {
      // Capture: frames handed out so far.
      s_->takeCaptured();
      qpc = monotonicNow100ns();
      std::uint64_t pos = 0;
      std::uint32_t frames = 0;
      // Takes the first frame of the oldest unreleased packet: position 24000 at 48000 Hz gives
      // 500000. Frames lost to a full queue count in it too.
      if (s_->queue->front(nullptr, &frames, nullptr, nullptr, &pos))
        usec = pos * 1000000ull / s_->format.nSamplesPerSec;
      else
        return E_FAIL;
    }
    *position = usec;
    if (qpcPosition) *qpcPosition = qpc;
    return S_OK;
  }
  HRESULT GetCharacteristics(DWORD* characteristics) override {
    if (!characteristics) return E_POINTER;
    *characteristics = 0;
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
};

}  // namespace

IAudioCaptureClient* newCaptureService(std::shared_ptr<World> world,
                                       std::shared_ptr<StreamState> state, IUnknown* owner) {
  return new CaptureService(std::move(world), std::move(state), owner);
}
// The state must have a render stream, which the service uses unchecked.
IAudioRenderClient* newRenderService(std::shared_ptr<World> world,
                                     std::shared_ptr<StreamState> state, IUnknown* owner) {
  return new RenderService(std::move(world), std::move(state), owner);
}
// Takes either kind of state: without a render stream, the clock reads the capture queue.
IAudioClock* newClockService(std::shared_ptr<World> world, std::shared_ptr<StreamState> state,
                             IUnknown* owner) {
  return new ClockService(std::move(world), std::move(state), owner);
}

}  // namespace korvane::audio::pulse
