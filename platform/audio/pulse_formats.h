#pragma once
// Formats and codes between the audio interfaces and the sound server: which wave formats a
// stream can carry, a device's mix format, channel maps from speaker masks, the result codes of
// server errors, and the device period.
#include <pulse/pulseaudio.h>

#include "platform/audio/pulse_connection.h"
#include "platform/audio/result_codes.h"
#include "platform/audio/wave_format.h"

namespace korvane::audio::pulse {

// The result code for a PulseAudio error code.
HRESULT resultFromPulseError(int err);

// The sample format of a wave format that a stream can carry, or PA_SAMPLE_INVALID.
pa_sample_format_t sampleFormatOf(const WAVEFORMATEX& f);

// The mix format of a device: its own sample format where a stream can carry it, else float.
WAVEFORMATEXTENSIBLE mixFormatOf(const DeviceEntry& d);

// Same sample format, channel count and rate.
bool sameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b);

// The channel map for a stream of the given format: from its mask when the mask names every
// channel, else the server's default order.
pa_channel_map channelMapOf(const WAVEFORMATEX& f);

// The device period: the render period and the capture packet. On PulseAudio 4 ms gave about
// 17-20 ms end to end through the relay with no dropout or one in 20 s (3 ms was no faster and
// dropped out more often, 5 ms added latency); PipeWire's pulse server works in quanta of about
// 21 ms at its defaults, so smaller periods there only cause underruns.
inline REFERENCE_TIME defaultPeriod100ns(bool pipewire) { return pipewire ? 213333 : 40000; }
// The shortest period a shared stream may ask for (Initialize's periodicity).
inline constexpr REFERENCE_TIME kMinimumSharedPeriod100ns = 10000;

}  // namespace korvane::audio::pulse
