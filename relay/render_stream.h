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
  // exclusive: bufferFrames; shared: rate x default period, or the stream's own period where the
  // device gives shared streams one
  std::uint32_t periodFrames = 0;
  bool exclusive = false;
  bool raw = false;  // RAW mode granted
  double periodMs = 0;
  bool ownPeriod = false;  // shared, in a period of its own shorter than the device period
};

// The period a shared output stream asks for where the device allows shared streams a period
// of their own: what the server takes at a time, and so what the relay keeps queued beyond the
// next capture packet.
inline constexpr double kSharedRenderPeriodMs = 2.0;
// Whether shared streams ask for periods of their own at all, where the device offers them (see
// sharedStreamPeriod).
inline constexpr bool kSharedStreamsInOwnPeriods = true;

// Opens the stream. On true client holds it initialised, with the event set and not started. On
// false client is empty and the reasons have been printed. session: the route's audio session
// (may be null).
bool openRenderStream(IMMDevice* output, bool exclusiveWanted, bool rawWanted,
                      audio::Held<IAudioClient>& client, RenderStream& stream, HANDLE event,
                      LPCGUID session = nullptr);

// The period (frames) a shared stream of this client asks for: ms rounded to the device's step,
// within its bounds; 0 when the client has no shared periods of its own shorter than the device
// period (then it runs in the device period).
std::uint32_t sharedStreamPeriod(IAudioClient* client, const WAVEFORMATEX& format, double ms);

// Whether a shared output stream on the device gets a period of its own (sharedStreamPeriod at
// kSharedRenderPeriodMs on its mix format); false when the device cannot be asked.
bool offersSharedStreamPeriods(IMMDevice* output);

// Asks the driver for RAW mode (before Initialize); true when granted.
bool requestRawMode(IAudioClient* client);

}  // namespace korvane::relay
