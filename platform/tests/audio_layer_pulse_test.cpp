// The audio layer's suite on the sound-server back end (pulse, or pipewire on PipeWire), against
// the private sound server that scripts/with-sound-server starts (it sets KORVANE_SOUND_SERVER).
// Without it the suite is skipped: the tests load and unload devices on the server.
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/tests/support/audio_layer_suite.h"
#include "platform/tests/support/sound_server_backend.h"

namespace {

int quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The render endpoint the suite may unplug: a null sink of its own, loaded when missing.
const char* const kProbe = "layer_probe";

AudioLayerWorld pulseWorld() {
  AudioLayerWorld w;
  w.name = "sound_server";
  w.open = [](std::string& error) -> std::shared_ptr<korvane::audio::AudioBackend> {
    if (quiet(std::string("pactl list short sinks | grep -q '") + kProbe + "'") != 0) {
      if (quiet(
              std::string("pactl load-module module-null-sink sink_name=") + kProbe +
              " format=float32le rate=48000 channels=2 \"sink_properties='device.description=\\\"Layer Probe\\\"'\"") !=
          0) {
        error = "cannot load the probe sink";
        return nullptr;
      }
      // On PulseAudio an idle null sink sleeps on a 2 s timer and a new stream waits for it: keep
      // the probe awake with the server's silent source, as the server script does for its sinks.
      if (std::string(std::getenv("KORVANE_SOUND_SERVER")) == "pulseaudio") {
        quiet(std::string("pactl load-module module-loopback source=keepalive sink=") + kProbe +
              " latency_msec=10 source_dont_move=true sink_dont_move=true");
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
      }
    }
    return openSoundServerBackend(error);
  };
  w.renderName = L"Layer Probe";
  w.captureName = L"CABLE Output";
  w.unplug = [](korvane::audio::AudioBackend&, const std::wstring& id) {
    if (id != L"sink:layer_probe") return false;
    // The module that owns the sink.
    return quiet(std::string("pactl unload-module $(pactl list short modules | awk '/sink_name=") +
                 kProbe + "/ {print $1}')") == 0;
  };
  // Stamps come from the server's latency reports, smoothed: within 5 ms on PulseAudio (the
  // first packets of a stream, flagged, are the farthest off); PipeWire reports in steps of its
  // quantum (about 21 ms), within 10 ms.
  const char* server = std::getenv("KORVANE_SOUND_SERVER");
  w.positionTolerance = server && std::string(server) == "pipewire" ? 480 : 240;
  w.available = [] {
    const char* kind = std::getenv("KORVANE_SOUND_SERVER");
    return kind && *kind;
  };
  return w;
}

}  // namespace

namespace audio_layer_suite {
INSTANTIATE_TEST_SUITE_P(Pulse, AudioLayer, ::testing::Values(pulseWorld()),
                         [](const ::testing::TestParamInfo<AudioLayerWorld>& param) {
                           return param.param.name;
                         });
}  // namespace audio_layer_suite
