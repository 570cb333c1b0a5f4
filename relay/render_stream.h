#pragma once
// Opening the output stream of an engine run: exclusive on the device's lowest period when allowed
// and possible (trying a fixed list of formats), else shared on the mix format; event-driven
// either way, with RAW mode (device effects skipped) on request.
#include <cstdint>

#include "platform/audio/audio_client.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/device_enumerator.h"
#include "relay/stream_format.h"

namespace korvane::relay {

struct RenderStream {
  StreamFormat format;
  std::uint32_t bufferFrames = 0;
  std::uint32_t periodFrames = 0;  // exclusive: bufferFrames; shared: rate x default period
  bool exclusive = false;
  bool raw = false;  // RAW mode granted
  double periodMs = 0;
};

// Opens the stream. On true client holds it initialised, with the event set and not started. On
// false client is empty and the reasons have been printed.
bool openRenderStream(IMMDevice* output, bool exclusiveWanted, bool rawWanted,
                      audio::Held<IAudioClient>& client, RenderStream& stream, HANDLE event);

// Asks the driver for RAW mode (before Initialize); true when granted.
bool requestRawMode(IAudioClient* client);

}  // namespace korvane::relay
