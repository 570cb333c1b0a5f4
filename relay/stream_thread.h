#pragma once
// What the capture and render threads of an engine run share around their loops.
#include "platform/audio/audio_client.h"
#include "platform/base/realtime_thread.h"
#include "relay/engine_shared.h"

namespace korvane::relay {

// An audio thread's hold on its engine run. Made first thing on the thread: names the thread and
// registers it for audio work, raised to `priority` (AVRT_PRIORITY_HIGH or
// AVRT_PRIORITY_CRITICAL); where nothing can be raised the thread runs unregistered. When it goes
// out of scope, on the same thread, it stops `client`'s stream and ends the registration.
class AudioThreadHold {
 public:
  AudioThreadHold(const char* name, int priority, IAudioClient* client);
  ~AudioThreadHold();
  AudioThreadHold(const AudioThreadHold&) = delete;
  AudioThreadHold& operator=(const AudioThreadHold&) = delete;

 private:
  IAudioClient* client_;
  MmThreadRegistration* registration_ = nullptr;
};

// Ends the run because a device call failed: deviceLost, with stopRun.
void endRunAsLost(EngineShared& shared);

// Starts the stream. On failure reports it as `what` ("IAudioClient::Start(capture)") and ends the
// run as a failed start (startFailed, with stopRun); answers whether it started.
bool startStream(IAudioClient* client, const char* what, EngineShared& shared);

}  // namespace korvane::relay
