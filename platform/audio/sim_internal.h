#pragma once
// Inner parts of the simulated world, shared by its source files only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pink_noise.h"
#include "platform/audio/sim_world.h"
#include "platform/base/text_convert.h"

namespace korvane::audio::sim {

// Sample kinds of the formats the world speaks.
enum class Sample { Float32, Pcm16, Pcm24, Pcm24In32, Pcm32, Float64, Other };

const char* sampleName(Sample sample);
// The kind of a wave format (Other for one the world cannot produce or take).
Sample sampleOf(const WAVEFORMATEX& format);
// Converts frames of interleaved floats to the format's samples, and back.
void floatsToFormat(const float* in, BYTE* out, std::size_t samples, Sample sample);
void formatToFloats(const BYTE* in, float* out, std::size_t samples, Sample sample);

// A deterministic signal, described in the world file.
struct SignalSetup {
  enum Kind { None, Silence, Sine, Pink, Wav } kind = None;
  double frequency = 1000.0;
  double amplitude = 0.5;
  bool flagged = false;                           // silence delivered as packets flagged silent
  std::shared_ptr<const std::vector<float>> wav;  // interleaved frames
  int wavChannels = 0;
  double wavRate = 0;
  bool loop = true;
};

// One running instance of a signal: produces frames in order.
class Signal {
 public:
  explicit Signal(const SignalSetup& setup) : setup_(setup) {}
  // Adds count frames of channels channels at rate Hz to out.
  void add(float* out, std::size_t count, int channels, double rate);
  // Moves on by count frames without producing them.
  void skip(std::size_t count, double rate);
  bool silentFlagged() const { return setup_.kind == SignalSetup::None || setup_.flagged; }
  bool audible() const {
    return setup_.kind == SignalSetup::Sine || setup_.kind == SignalSetup::Pink ||
           setup_.kind == SignalSetup::Wav;
  }

 private:
  SignalSetup setup_;
  std::uint64_t frame_ = 0;
  double wavPosition_ = 0;
  PinkNoiseGenerator pink_{22222};
};

struct Fault {
  std::string call;  // a call name or "*"
  HRESULT code = 0;
  int remaining = 0;  // 0: every time
};

struct ExclusiveFormat {
  Sample sample = Sample::Float32;
  HRESULT supported = S_OK;   // answer of IsFormatSupported
  HRESULT initialize = S_OK;  // answer of Initialize
};

struct RegistryValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

class Recording;

struct DeviceSetup {
  std::wstring id;
  std::string idUtf8;
  EDataFlow flow = eRender;
  std::optional<std::wstring> name;  // none: unreadable
  DWORD state = DEVICE_STATE_ACTIVE;
  bool defaultFor[3] = {false, false, false};
  std::vector<BYTE> mixFormat;  // a WAVEFORMATEX with what follows it
  REFERENCE_TIME defaultPeriod = 100000;
  REFERENCE_TIME minimumPeriod = 30000;
  std::vector<ExclusiveFormat> exclusive;
  std::uint32_t alignFrames = 0;
  bool raw = false;
  float volume = 1.0f;
  bool muted = false;
  std::optional<DWORD> disableSysFx;
  std::map<std::wstring, RegistryValue> fx;
  HRESULT activateClient = S_OK;
  HRESULT activateVolume = S_OK;
  HRESULT activateSessions = S_OK;
  HRESULT propertyStore = S_OK;
  double driftPpm = 0;
  SignalSetup signal;
  bool timestamps = true;
  std::vector<Fault> faults;
  std::string record;  // path of the render recording
};

struct SessionSetup {
  std::string device;  // device id (UTF-8)
  AudioSessionState state = AudioSessionStateActive;
  SignalSetup signal;
  bool control2 = true;
};

struct ProcessSetup {
  DWORD pid = 0;
  DWORD parent = 0;
  std::wstring image;
  bool running = true;
  std::vector<SessionSetup> sessions;
};

struct EventSetup {
  double at = 0;  // seconds after the world opened
  SimEvent event;
};

struct ProcessLoopbackSetup {
  HRESULT callResult = S_OK;      // answer of ActivateAudioInterfaceAsync
  HRESULT activateResult = S_OK;  // the activation's own result
  bool completes = true;
  bool delivers = true;  // a successful activation hands out a client
  REFERENCE_TIME period = 100000;
  double delay = 0;     // seconds from the call to the completion
  double driftPpm = 0;  // clock drift of the activated clients
  std::vector<Fault> faults;
};

struct WorldSetup {
  std::string path;  // the world file, for error texts
  std::string folder;
  std::optional<DWORD> selfPid;
  HRESULT enumeratorResult = S_OK;
  std::vector<DeviceSetup> devices;
  std::vector<ProcessSetup> processes;
  std::vector<EventSetup> events;
  ProcessLoopbackSetup processLoopback;
};

// Parses a world; false with the error text (without the path) on failure.
bool parseWorld(const std::string& text, WorldSetup& setup, std::string& error);
// Reads a WAV file into interleaved floats.
bool readWavSignal(const std::string& path, SignalSetup& setup, std::string& error);

}  // namespace korvane::audio::sim
