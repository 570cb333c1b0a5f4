/*
 * Carries out the service's control requests: handleRequest passes a line to the JSON-RPC shell,
 * which calls back into callRelayMethod, and that picks the handler by method name. Handlers work
 * on the shared RelayState, with the options under configLock and the status under status.lock;
 * the two locks are never held together here. Values for the audio path go through the atomics and
 * object slots of the live control block instead. Changes that cannot be swapped in live raise
 * restartRequested, which asks for a restart without waiting for it. Failures leave a handler as
 * exceptions for the shell to answer.
 */
#include "relay/relay_methods.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "audio-common/endpoints.h"
#include "audio-common/text_convert.h"
#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/base/com.h"
#include "relay/diagnostic_recorder.h"
#include "relay/endpoint_lookup.h"
#include "relay/eq_cascade.h"
#include "relay/health_checks.h"
#include "relay/hrir_set.h"
#include "relay/json_rpc.h"
#include "relay/output_analysis.h"
#include "relay/parametric_eq.h"
#include "relay/processor.h"
#include "relay/upmix.h"

namespace korvane::relay {

using nlohmann::json;

namespace {

// --- Parameters ----------------------------------------------------------------------------------
// A number takes any JSON number or a boolean (1 or 0); a text needs a string, a flag a boolean.
// Any other value (null included) raises the JSON library's type error, which the request shell
// answers with -32602 "bad params: ...".

void requireObject(const json& params) {
  // Without this check an array would pass as an object with no keys, since the JSON library's
  // find reports every key absent there, and the method would run on its defaults.
  if (!params.is_object()) throw RpcError(kInvalidParams, "bad params: params must be an object");
}

// Null means the key is absent. A key present with a JSON null is still found and then fails in
// the conversion. The pointer leads into params and is valid only as long as params is.
const json* find(const json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() ? &*it : nullptr;
}

double toNumber(const json& v) {
  // The library's get<double>() throws on a boolean, so this case is converted by hand.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return v.get<double>();
}

std::string toText(const json& v) { return v.get<std::string>(); }
bool toFlag(const json& v) { return v.get<bool>(); }

// --- Shared pieces -------------------------------------------------------------------------------

// A device enumerator for one request, released when the request is done.
class RequestEnumerator {
 public:
  RequestEnumerator() {
    // COM is initialised per thread, so the flag is too: the first request on a thread initialises
    // it and later ones skip the call.
    thread_local bool comReady = false;
    if (!comReady) {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // result ignored, never uninitialised
      comReady = true;
    }
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                  IID_IMMDeviceEnumerator, enumerator_.outVoid());
    if (FAILED(hr) || !enumerator_) {
      enumerator_.reset();
      throw RpcError(kServerError, "cannot enumerate devices");
    }
  }
  IMMDeviceEnumerator* get() const { return enumerator_.get(); }

 private:
  audio::Held<IMMDeviceEnumerator> enumerator_;
};

// Hands out a copy so that slow device work can run without holding configLock.
Options copyOptions(RelayState& s) {
  std::lock_guard<std::mutex> lock(s.configLock);
  return s.serviceOptions;
}

// The health report for the configured route, with lastError when the service holds an error.
json checkRoute(RelayState& s, const RequestEnumerator& enumerator, const Options& copy) {
  // An empty capture name selects loopback, and source then names the render device to listen to.
  // The checks run before status.lock is taken, so status requests do not wait for them.
  const bool loopback = copy.capture.empty();
  const std::string& source = loopback ? copy.loopback : copy.capture;
  json report = json::object();
  runHealthChecks(report, enumerator.get(), source, loopback, copy.output);
  std::lock_guard<std::mutex> lock(s.status.lock);
  if (!s.status.message.empty()) report["lastError"] = platform::toValidUtf8(s.status.message);
  return report;
}

// Reading a peak also resets it to 0, so each reading covers the time since the one before, and
// two readers would split the peaks between them. A peak of 0.5 gives about -6 dB; silence is held
// at 1e-9, which gives -180 dB instead of minus infinity.
double meterDb(std::atomic<float>& peak) {
  float p = peak.exchange(0.0f);
  return 20.0 * static_cast<double>(std::log10(std::max(p, 1e-9f)));
}

// --- The methods ---------------------------------------------------------------------------------

json status(RelayState& s) {
  json answer = json::object();
  // Read once, so that "state" and "active" in the same answer cannot contradict each other.
  const bool active = s.active.load();
  {
    std::lock_guard<std::mutex> lock(s.status.lock);
    answer["state"] = active ? s.status.state : std::string("off");
    // An error text may quote a command-line path that is not valid UTF-8; it is shown with
    // replacement characters so that status always answers.
    answer["message"] = platform::toValidUtf8(s.status.message);
    answer["stats"] = s.status.stats;
    int bands = 0;
    PeqSpec spec;
    // The bands are counted by parsing the stored text again on each call; empty or unreadable
    // text counts as 0.
    if (!s.status.eqText.empty() && parseParametricEq(s.status.eqText, spec))
      bands = static_cast<int>(spec.bands.size());
    answer["eqBands"] = bands;
  }
  {
    std::lock_guard<std::mutex> lock(s.configLock);
    const Options& o = s.serviceOptions;
    // The same for the configured names and paths.
    answer["config"] = json{{"block", o.block},
                            {"capture", platform::toValidUtf8(o.capture)},
                            {"hrir", platform::toValidUtf8(o.hrir)},
                            {"loopback", platform::toValidUtf8(o.loopback)},
                            {"output", platform::toValidUtf8(o.output)},
                            {"raw", o.raw},
                            {"shared", o.shared},
                            {"targetMs", o.targetMs}};
  }
  answer["active"] = active;
  answer["safe"] = s.safe.load();
  LiveControl& live = liveControl();
  // Loaded once, so the sign test and the name lookup see the same value even if setLive changes
  // it in between.
  const std::int32_t upmix = live.upmix.load();
  answer["live"] = json{
      {"balanceDb", live.balanceDb.load()}, {"boostDb", live.boostDb.load()},
      {"bypass", live.bypass.load()},       {"gainDb", live.gainDb.load()},
      {"mute", live.mute.load()},           {"upmix", upmix < 0 ? "off" : upmixStyleName(upmix)}};
  const double left = meterDb(live.peakL);
  const double right = meterDb(live.peakR);
  answer["meters"] = json{{"outPeakLDb", left}, {"outPeakRDb", right}};
  return answer;
}

json checks(RelayState& s) {
  RequestEnumerator enumerator;
  return checkRoute(s, enumerator, copyOptions(s));
}

json startDiagnostic(RelayState& s, const json& params) {
  requireObject(params);
  RequestEnumerator enumerator;
  const Options copy = copyOptions(s);
  json report = checkRoute(s, enumerator, copy);
  std::int32_t sampleRate = 48000;
  int channels = 2;
  {
    std::lock_guard<std::mutex> lock(s.status.lock);
    // The state, rate and channel count are read under one lock, so they belong to the same
    // moment. Without a numeric inputChannels entry the count stays at 2.
    if (s.status.state != "running")
      throw RpcError(kServerError, "audio is not running; start it before recording a diagnostic");
    sampleRate = s.status.sampleRate;
    auto ch = s.status.stats.find("inputChannels");
    if (ch != s.status.stats.end() && ch->is_number()) channels = ch->get<int>();
  }
  std::string dir;
  if (const json* d = find(params, "dir")) dir = toText(*d);
  // An empty "dir" is treated like a missing one.
  if (dir.empty()) dir = defaultDiagnosticFolder();
  json config = {{"block", copy.block},   {"capture", copy.capture}, {"loopback", copy.loopback},
                 {"output", copy.output}, {"shared", copy.shared},   {"targetMs", copy.targetMs},
                 {"safe", s.safe.load()}};
  double seconds = 120;  // the recorder holds it to its range
  // Fractions are dropped: 90.7 becomes 90.
  if (const json* v = find(params, "seconds")) seconds = std::trunc(toNumber(*v));
  std::string errorText;
  if (!diagnosticRecorder().start(dir, seconds, sampleRate, channels, std::move(report),
                                  std::move(config), errorText))
    throw RpcError(kServerError, errorText);
  // The folder keeps its bytes; the answer shows it as valid text.
  return json{{"dir", platform::toValidUtf8(dir)}};
}

json diagnosticStatus() { return toJson(diagnosticRecorder().status()); }

json measure() {
  OutputAnalysis& a = outputAnalysis();
  // Held from catchUp to clearSums, so no other holder of this lock can change the sums between
  // reading and clearing. Each answer therefore covers only the audio since the previous measure
  // call.
  std::lock_guard<std::mutex> lock(a.measureLock);
  a.catchUp();
  const double frames = static_cast<double>(a.frames);
  json bandsL = json::array();
  json bandsR = json::array();
  for (int b = 0; b < OutputAnalysis::kBands; ++b) {
    bandsL.push_back(powerDb(a.bandSumL[b], frames));
    bandsR.push_back(powerDb(a.bandSumR[b], frames));
  }
  json answer = {{"bandsL", std::move(bandsL)},
                 {"bandsR", std::move(bandsR)},
                 {"frames", a.frames},
                 {"rate", a.rate},
                 {"rmsL", powerDb(a.sumSqL, frames)},
                 {"rmsR", powerDb(a.sumSqR, frames)}};
  a.clearSums();
  return answer;
}

json volumeAnswer(const VolumeState& v) {
  return json{{"device", platform::toUtf8(v.device)},
              {"level", static_cast<double>(v.level)},
              {"muted", v.muted}};
}

// The device a volume method acts on: the named one, else the configured output (which may be
// empty too: the default output).
std::wstring volumeDevice(RelayState& s, const json& params) {
  std::string device;
  if (const json* d = find(params, "device")) device = toText(*d);
  if (device.empty()) {
    std::lock_guard<std::mutex> lock(s.configLock);
    device = s.serviceOptions.output;
  }
  return platform::toWide(device);
}

json getVolume(RelayState& s, const json& params) {
  requireObject(params);
  RequestEnumerator enumerator;
  const std::wstring device = volumeDevice(s, params);
  VolumeState v;
  std::wstring error;
  if (!getEndpointVolume(enumerator.get(), device, v, &error))
    throw RpcError(kServerError, platform::toUtf8(error));
  return volumeAnswer(v);
}

json setVolume(RelayState& s, const json& params) {
  requireObject(params);
  RequestEnumerator enumerator;
  const std::wstring device = volumeDevice(s, params);
  double level = 1.0;
  if (const json* v = find(params, "level")) level = std::clamp(toNumber(*v), 0.0, 1.0);
  // Three values: 1 mutes, 0 unmutes, -1 requests neither. A given "mute" decides alone and
  // "unmute" is then not looked at; with neither key the result is 0. An empty request thus asks
  // for level 1.0 and unmuted.
  int mute = -1;
  if (const json* m = find(params, "mute")) {
    mute = toFlag(*m) ? 1 : 0;
  } else {
    bool unmute = true;
    if (const json* u = find(params, "unmute")) unmute = toFlag(*u);
    mute = unmute ? 0 : -1;
  }
  VolumeState v;
  std::wstring error;
  if (!setEndpointVolume(enumerator.get(), device, static_cast<float>(level), mute, v, &error))
    throw RpcError(kServerError, platform::toUtf8(error));
  return volumeAnswer(v);
}

json listDevices() {
  RequestEnumerator enumerator;
  // Both lists start as arrays, so a direction without devices answers [] rather than null.
  json answer = {{"capture", json::array()}, {"render", json::array()}};
  for (const audio::DeviceInfo& d : audio::listEndpoints(enumerator.get(), eRender))
    answer["render"].push_back(json{{"default", d.isDefault}, {"name", platform::toUtf8(d.name)}});
  for (const audio::DeviceInfo& d : audio::listEndpoints(enumerator.get(), eCapture))
    answer["capture"].push_back(json{{"default", d.isDefault}, {"name", platform::toUtf8(d.name)}});
  return answer;
}

// Stores the given keys and then ends in one of three ways. A lone "testSignal" only sets the
// signal mode; a lone "hrir" with an engine running swaps the renderer; anything else requests a
// restart. For example, "hrir" together with "block" restarts, because the new block size needs a
// rebuilt engine.
json setConfig(RelayState& s, const json& params) {
  requireObject(params);
  std::string hrirInForce;  // the set to go back to when a lone new one cannot be loaded
  {
    std::lock_guard<std::mutex> lock(s.configLock);
    Options& o = s.serviceOptions;
    hrirInForce = o.hrir;
    if (const json* v = find(params, "capture")) o.capture = toText(*v);
    if (const json* v = find(params, "loopback")) o.loopback = toText(*v);
    if (const json* v = find(params, "output")) o.output = toText(*v);
    if (const json* v = find(params, "hrir")) o.hrir = toText(*v);
    if (const json* v = find(params, "shared")) o.shared = toFlag(*v);
    if (const json* v = find(params, "raw")) o.raw = toFlag(*v);
    // Out-of-range values are pulled to the nearest limit here, so 80 becomes 50, whereas a bad
    // block size below is refused.
    if (const json* v = find(params, "targetMs")) o.targetMs = std::clamp(toNumber(*v), 1.0, 50.0);
    if (const json* v = find(params, "block")) {
      const double block = std::trunc(toNumber(*v));
      // Checked while still a double, because converting a negative or huge double to an unsigned
      // integer is undefined. The fraction is already gone: 256.9 passes as 256, while 257.5
      // becomes 257 and is refused as odd.
      if (!(block >= 16 && block <= 4096) || std::fmod(block, 2.0) != 0)
        throw RpcError(kInvalidParams, "block must be even, 16..4096");
      o.block = static_cast<std::uint64_t>(block);
    }
  }
  if (const json* v = find(params, "testSignal")) {
    const std::string signal = toText(*v);
    // Any text other than "pink" or "left" sets mode 0.
    testSignalMode.exchange(signal == "pink" ? 1 : signal == "left" ? 2 : 0);
    if (params.size() == 1) return true;
  }
  if (const json* v = find(params, "safe")) s.safe.exchange(toFlag(*v));
  if (const json* v = find(params, "active")) s.active.exchange(toFlag(*v));

  const std::int32_t rate = runningRate.load();
  const std::uint64_t block = runningBlock.load();
  // The size test makes sure no other key needs a restart. The renderer is built for the rate and
  // block read just above; if either is unset, the new name waits in the options for the restart
  // requested below.
  if (params.size() == 1 && params.contains("hrir") && rate >= 1 && block != 0) {
    // A new HRIR set for the running engine is swapped in without a restart.
    std::string errorText;
    std::vector<std::string> logLines;  // not printed
    // Loaded on the request's thread with no lock held, so neither the audio thread nor other
    // requests wait for it.
    auto renderer = loadBinauralRenderer(params["hrir"].get<std::string>(), rate,
                                         static_cast<std::size_t>(block), errorText, &logLines);
    if (!renderer) {
      // The running renderer stays, and so does the name of its set in the options.
      {
        std::lock_guard<std::mutex> lock(s.configLock);
        s.serviceOptions.hrir = hrirInForce;
      }
      throw RpcError(kServerError, errorText.empty() ? "cannot load that HRIR set" : errorText);
    }
    // Ownership passes to the pending slot, from which the running processor takes the renderer.
    offerRenderer(liveControl(), std::move(renderer));
    return true;
  }
  // Raised last, after the options, safe and active are stored, so whoever sees the flag finds the
  // new values.
  restartRequested.exchange(true);
  return true;
}

// Changes only the keys that are given, with no restart, as process() reads these values once per
// block. Numbers are clamped: a gainDb of 20 becomes 12.
json setLive(const json& params) {
  requireObject(params);
  LiveControl& live = liveControl();
  if (const json* v = find(params, "gainDb"))
    live.gainDb.exchange(std::clamp(toNumber(*v), -60.0, 12.0));
  if (const json* v = find(params, "boostDb"))
    live.boostDb.exchange(std::clamp(toNumber(*v), 0.0, 12.0));
  if (const json* v = find(params, "balanceDb"))
    live.balanceDb.exchange(std::clamp(toNumber(*v), -12.0, 12.0));
  if (const json* v = find(params, "bypass")) live.bypass.exchange(toFlag(*v));
  if (const json* v = find(params, "mute")) live.mute.exchange(toFlag(*v));
  if (const json* v = find(params, "upmix")) {
    const std::string text = toText(*v);
    std::int32_t style = -1;
    // "off" keeps the -1 set above; any other text has to name a known style.
    if (text != "off" && !parseUpmixStyle(text, style))
      throw RpcError(kInvalidParams, "upmix must be off, wide, front, immersive or competitive");
    live.upmix.exchange(style);
  }
  return true;
}

json setEq(RelayState& s, const json& params) {
  requireObject(params);
  bool flat = false;
  if (const json* v = find(params, "flat")) flat = toFlag(*v);
  std::string text;
  // "flat" wins over "text": the text stays empty even when both are given.
  if (!flat) {
    if (const json* v = find(params, "text")) text = toText(*v);
  }
  std::int32_t rate = 48000;
  {
    std::lock_guard<std::mutex> lock(s.status.lock);
    // The equaliser is built for this sample rate. The lock is released before the build and taken
    // again only to record the result.
    rate = s.status.sampleRate;
  }
  std::string errorText;
  std::unique_ptr<EqCascade> eq = makeEq(text, rate, &errorText);
  // Thrown before anything is offered or recorded, so a bad text leaves the current equaliser and
  // its stored text in place.
  if (!eq) throw RpcError(kInvalidParams, "bad ParametricEQ text: " + errorText);
  offerEq(liveControl(), std::move(eq));
  std::lock_guard<std::mutex> lock(s.status.lock);
  // status counts eqBands from this text, so it is stored only once the equaliser has been
  // accepted.
  s.status.eqText = text;
  // The EQ in force is now the one set here: a failed --eq file no longer is the status message.
  s.status.eqName.clear();
  // Compared before eqError is cleared, because a match is what shows that the message came from
  // the EQ file. A message about anything else stays.
  if (!s.status.eqError.empty() && s.status.message == s.status.eqError) s.status.message.clear();
  s.status.eqError.clear();
  return true;
}

}  // namespace

// Mean power in dB from a sum of squares: a sum of 25 over 100 frames is 0.25, about -6 dB. Means
// at or below 1e-20 and a zero count give -200, which avoids the division by zero and the
// logarithm of 0.
double powerDb(double sum, double count) {
  if (count != 0 && sum > count * 1e-20) return 10.0 * std::log10(sum / count);
  return -200.0;
}

// Names must match exactly, including case. Methods called without params ignore whatever the
// request sent there.
json callRelayMethod(RelayState& state, const std::string& method, const json& params) {
  if (method == "status") return status(state);
  if (method == "checks") return checks(state);
  if (method == "startDiagnostic") return startDiagnostic(state, params);
  if (method == "diagnosticStatus") return diagnosticStatus();
  if (method == "measure") return measure();
  if (method == "getVolume") return getVolume(state, params);
  if (method == "setVolume") return setVolume(state, params);
  if (method == "listDevices") return listDevices();
  if (method == "setConfig") return setConfig(state, params);
  if (method == "setLive") return setLive(params);
  if (method == "setEq") return setEq(state, params);
  if (method == "restartAudio") {
    // True confirms that the flag is raised, not that the restart has happened; shutdown below
    // answers in the same way.
    restartRequested.exchange(true);
    return true;
  }
  if (method == "shutdown") {
    stopRequested.exchange(true);
    return true;
  }
  throw RpcError(kMethodNotFound, "unknown method " + method);
}

std::string handleRequest(RelayState& state, const std::string& line) {
  // The callback holds state by reference, so state must outlive the call.
  return handleRequestLine(line, [&state](const std::string& method, const json& params) {
    return callRelayMethod(state, method, params);
  });
}

}  // namespace korvane::relay
