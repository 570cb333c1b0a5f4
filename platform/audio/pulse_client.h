#pragma once
// The audio clients of the pulse back end: the state a client shares with its services (the
// stream, its format and the caller's event) and the base that both clients (an endpoint's, and
// the process loopback's) build on. The streaming calls of the services take no lock; the set-up
// calls take the state's mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/pulse_streams.h"
#include "platform/audio/pulse_world.h"

namespace korvane::audio::pulse {

// What the client and its services share: the stream, its format and the event.
struct StreamState {
  std::mutex mutex;  // set-up calls only, never the streaming calls
  std::atomic<bool> initialized{false};
  bool started = false;
  bool capture = false;  // capture or loopback
  bool eventDriven = false;
  HANDLE event = nullptr;
  HANDLE pumpedEvent = nullptr;      // the event whose waiter runs conn's loop, while connected
  std::shared_ptr<Connection> conn;  // the streams' connection
  WAVEFORMATEX format{};
  std::uint32_t frameBytes = 0;
  std::uint32_t bufferFrames = 0;
  std::uint32_t periodFrames = 0;
  std::unique_ptr<CaptureStream> captureStream;
  std::unique_ptr<RenderStream> renderStream;
  std::vector<std::uint8_t> staging;  // render: the buffer GetBuffer hands out
  std::uint32_t staged = 0;           // render: frames handed out by the last GetBuffer
  PacketQueue* queue = nullptr;       // capture: where packets wait
  std::atomic<bool> lostFlag{false};  // capture without a stream of its own (process loopback)

  // A stream whose connection has no loop thread hears of its end only when its loop runs: the
  // streaming calls run a turn when nobody has for a while (see Connection::pumpIfIdle).
  void pumpIfIdle(std::chrono::microseconds idle = std::chrono::milliseconds(10)) const {
    if (conn) conn->pumpIfIdle(idle);
  }

  // Capture: moves the packets that wait in the library into the queue (a stream taken on
  // demand; nothing for others).
  void takeCaptured() const {
    if (captureStream) captureStream->take();
  }

  bool lost() const {
    if (captureStream && captureStream->lost()) return true;
    if (renderStream && renderStream->lost()) return true;
    return lostFlag.load(std::memory_order_acquire);
  }
};

// Base of the two audio clients (an endpoint's, and the process loopback's).
class AudioClient : public Object<IAudioClient3> {
 public:
  using Object::Object;
  // IAudioClient2 (RAW) is not answered: the server has no such mode. An endpoint's client
  // answers IAudioClient3 (shared streams in a period of their own).
  bool answers(REFIID iid) const override { return iid == IID_IAudioClient; }
  HRESULT SetClientProperties(const AudioClientProperties*) override { return E_NOTIMPL; }
  HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX*, UINT32*, UINT32*, UINT32*,
                                    UINT32*) override {
    return E_NOTIMPL;
  }
  HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX**, UINT32*) override { return E_NOTIMPL; }
  HRESULT InitializeSharedAudioStream(DWORD, UINT32, const WAVEFORMATEX*, LPCGUID) override {
    return E_NOTIMPL;
  }
  HRESULT GetBufferSize(UINT32* frames) override;
  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override;
  HRESULT GetCurrentPadding(UINT32* frames) override;
  HRESULT SetEventHandle(HANDLE event) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT Reset() override;
  HRESULT GetService(REFIID iid, void** service) override;
  ~AudioClient() override;

 protected:
  // Signals the caller's event from the stream callbacks while connected.
  virtual void connectEvent(bool on);
  // On a connection without a loop thread: the thread that waits on ev runs the loop with run
  // (one turn at most, by the deadline); a null ev detaches the event that was pumped.
  void pumpEvent(HANDLE ev, std::function<void(std::chrono::steady_clock::time_point)> run);
  virtual bool startStreams();
  virtual void stopStreams();

  std::shared_ptr<StreamState> s_ = std::make_shared<StreamState>();
};

// The services of a client; each holds a reference to its owner (the client).
IAudioCaptureClient* newCaptureService(std::shared_ptr<World> world,
                                       std::shared_ptr<StreamState> state, IUnknown* owner);
IAudioRenderClient* newRenderService(std::shared_ptr<World> world,
                                     std::shared_ptr<StreamState> state, IUnknown* owner);
IAudioClock* newClockService(std::shared_ptr<World> world, std::shared_ptr<StreamState> state,
                             IUnknown* owner);

}  // namespace korvane::audio::pulse
