// The audio layer's suite on the simulated back end.
#include "platform/audio/sim_world.h"
#include "platform/tests/support/audio_layer_suite.h"

namespace {

// The endpoint to be unplugged, "hp", is not the default, so "spk" stays as the default render
// device. The capture side differs in rate, sample format and drift, and carries a 440 Hz sine.
const char* const world = R"json({
  "devices": [
    {"id": "spk", "flow": "render", "name": "Speakers (Realtek)", "default": true},
    {"id": "hp", "flow": "render", "name": "Headphones (USB)", "period": {"default": 10, "minimum": 3},
     "driftPpm": -120},
    {"id": "mic", "flow": "capture", "name": "Line In", "default": true, "driftPpm": 300,
     "format": {"rate": 44100, "channels": 2, "sample": "pcm16"},
     "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}
  ]
})json";

AudioLayerWorld simWorld() {
  AudioLayerWorld w;
  w.name = "sim";
  w.open = [](std::string& error) {
    return korvane::audio::openSimWorld(world, "suite.json", error);
  };
  w.renderName = L"Headphones (USB)";
  w.captureName = L"Line In";
  w.unplug = [](korvane::audio::AudioBackend& backend, const std::wstring& id) {
    korvane::audio::SimEvent e;
    e.kind = korvane::audio::SimEvent::Unplug;
    // Narrows character by character, which holds only for ASCII ids such as "hp".
    e.device = std::string(id.begin(), id.end());
    std::string error;
    return korvane::audio::applySimEvent(backend, e, error);
  };
  // Far tighter than the 240 or 480 that the sound-server suite allows.
  w.positionTolerance = 1;
  return w;
}

using audio_layer_suite::AudioLayer;
INSTANTIATE_TEST_SUITE_P(Sim, AudioLayer, ::testing::Values(simWorld()),
                         [](const ::testing::TestParamInfo<AudioLayerWorld>& param) {
                           // Becomes part of the test's name, where GoogleTest accepts only
                           // letters, digits and underscores.
                           return param.param.name;
                         });

}  // namespace
