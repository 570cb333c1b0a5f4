#pragma once
// What the capture and render threads of an engine run share around their loops.
#include "platform/audio/audio_client.h"
#include "platform/base/realtime_thread.h"
#include "relay/engine_shared.h"

namespace korvane::relay {

// Names the calling thread and registers it for audio work, raised to `priority`
// (AVRT_PRIORITY_HIGH or AVRT_PRIORITY_CRITICAL). Null when nothing could be raised; otherwise
// revert it on the same thread.
MmThreadRegistration* enterAudioThread(const char* name, int priority);

// Starts the stream. On failure reports it as `what` ("IAudioClient::Start(capture)") and ends the
// run as a failed start (startFailed, with stopRun); answers whether it started.
bool startStream(IAudioClient* client, const char* what, EngineShared& shared);

}  // namespace korvane::relay
