// Reading the simulated world's JSON description.
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/audio/sim_internal.h"

namespace korvane::audio::sim {

namespace {

using nlohmann::json;

// Turns JSON text into a WorldSetup and refuses what it does not expect: wrong types, numbers out
// of range and unknown keys. The small readers take a value and its path, such as
// devices[0].signal.type, and fail() throws an error that begins with that path. The readers of
// larger objects check the keys first and then overwrite a setup's defaults for the keys that are
// present. parseInto reads devices before processes and events, since those refer to devices by
// id. parseWorld catches what is thrown and hands it back as text.
struct WorldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Never returns, so a function that yields a value may end with it, and a variable left unset on
// that branch is never read.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw WorldError(where + ": " + what);
}

// One row of a table that maps a word of the JSON text to a value; wordValue searches such a table
// and also builds its error text from it.
template <class T>
struct Word {
  const char* name;
  T value;
};

// The value of the word `s` in `words`; any other text fails with the list of the words
// (`expected "a", "b" or "c"`).
template <class T, std::size_t N>
T wordValue(const std::string& s, const Word<T> (&words)[N], const std::string& where) {
  for (const Word<T>& w : words)
    if (s == w.name) return w.value;
  std::string expected = "expected ";
  for (std::size_t i = 0; i < N; ++i) {
    // The last separator differs: three words use ", " before the second and " or " before the
    // third.
    if (i > 0) expected += i + 1 == N ? " or " : ", ";
    expected += std::string("\"") + words[i].name + "\"";
  }
  fail(where, expected);
}

// Without this check a misspelled optional key would go unnoticed and leave its default in force.
// It also establishes that the value is an object, which the lookups by key after it rely on.
void allowKeys(const json& object, const std::string& where,
               std::initializer_list<const char*> keys) {
  if (!object.is_object()) fail(where, "expected an object");
  for (const auto& item : object.items()) {
    bool known = false;
    for (const char* key : keys) known = known || item.key() == key;
    if (!known) fail(where, "unknown key \"" + item.key() + "\"");
  }
}

// Both limits are allowed values.
double number(const json& value, const std::string& where, double low, double high) {
  if (!value.is_number()) fail(where, "expected a number");
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < low || v > high) {
    char range[96];
    // %g keeps six significant digits, so a limit of 4294967295 is shown as 4.29497e+09.
    std::snprintf(range, sizeof range, "expected a number from %g to %g", low, high);
    fail(where, range);
  }
  return v;
}

// Callers must keep low and high within 0 to 4294967295, or the final cast would be out of range.
// A double holds each whole number in that range exactly. 2.0 is accepted as 2, while 2.5 is
// refused.
std::uint32_t whole(const json& value, const std::string& where, double low, double high) {
  const double v = number(value, where, low, high);
  if (v != std::floor(v)) fail(where, "expected a whole number");
  return static_cast<std::uint32_t>(v);
}

bool boolean(const json& value, const std::string& where) {
  if (!value.is_boolean()) fail(where, "expected true or false");
  return value.get<bool>();
}

// Callers pass a null json for a missing required key; null is not a string, so the key's absence
// is reported here as "expected a text".
std::string text(const json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "expected a text");
  return value.get<std::string>();
}

// A result code that the description may give by name; names are compared exactly, including case.
struct NamedCode {
  const char* name;
  HRESULT code;
};
const NamedCode namedCodes[] = {
    {"S_OK", S_OK},
    {"S_FALSE", S_FALSE},
    {"E_FAIL", E_FAIL},
    {"E_INVALIDARG", E_INVALIDARG},
    {"E_ACCESSDENIED", E_ACCESSDENIED},
    {"E_NOINTERFACE", E_NOINTERFACE},
    {"E_OUTOFMEMORY", E_OUTOFMEMORY},
    {"E_NOTFOUND", E_NOTFOUND},
    {"AUDCLNT_E_DEVICE_INVALIDATED", AUDCLNT_E_DEVICE_INVALIDATED},
    {"AUDCLNT_E_UNSUPPORTED_FORMAT", AUDCLNT_E_UNSUPPORTED_FORMAT},
    {"AUDCLNT_E_DEVICE_IN_USE", AUDCLNT_E_DEVICE_IN_USE},
    {"AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED", AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED},
    {"AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED", AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED},
    {"AUDCLNT_E_BUFFER_TOO_LARGE", AUDCLNT_E_BUFFER_TOO_LARGE},
    {"AUDCLNT_E_SERVICE_NOT_RUNNING", AUDCLNT_E_SERVICE_NOT_RUNNING},
    {"AUDCLNT_E_ENDPOINT_CREATE_FAILED", AUDCLNT_E_ENDPOINT_CREATE_FAILED},
    {"ERROR_TIMEOUT", HRESULT_ERROR_TIMEOUT},
};

// A result code: a number, "0x" and up to 8 hexadecimal digits, or one of the names above.
HRESULT code(const json& value, const std::string& where) {
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The signed and the unsigned spelling of a code are both accepted: -2147467259 and 2147500037
    // both become 0x80004005, which is E_FAIL.
    if (v < INT32_MIN || v > UINT32_MAX) fail(where, "result code out of range");
    return static_cast<HRESULT>(static_cast<std::uint32_t>(v));
  }
  const std::string s = text(value, where);
  for (const NamedCode& named : namedCodes)
    if (s == named.name) return named.code;
  // A length of 3 to 10 means one to eight digits after the prefix, so the value below cannot
  // overflow 32 bits.
  if (s.size() > 2 && s.size() <= 10 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::uint32_t v = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
      const char c = s[i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        fail(where, "\"" + s + "\" is not a result code");
      // Each digit shifts the value by four bits: "0x1F" gives 1, then 1 * 16 + 15 = 31.
      v = v * 16 + static_cast<std::uint32_t>(digit);
    }
    return static_cast<HRESULT>(v);
  }
  fail(where, "\"" + s + "\" is not a result code (a number, 0x1234ABCD or a name such as E_FAIL)");
}

// Compares with sampleName(), the same spelling that the start notes of a recording use.
// Sample::Other is not in the list, so a description cannot select it.
Sample sampleByName(const std::string& name, const std::string& where) {
  for (Sample s : {Sample::Float32, Sample::Pcm16, Sample::Pcm24, Sample::Pcm24In32, Sample::Pcm32,
                   Sample::Float64})
    if (name == sampleName(s)) return s;
  fail(where,
       "unknown sample kind \"" + name + "\" (float32, float64, pcm16, pcm24, pcm24in32, pcm32)");
}

// Builds the bytes of a wave format structure. Each key is optional: an empty object gives 48000
// Hz, two channels, float32 and the extensible form.
std::vector<BYTE> mixFormat(const json& value, const std::string& where) {
  allowKeys(value, where, {"rate", "channels", "sample", "mask", "tag"});
  const DWORD rate =
      value.contains("rate") ? whole(value["rate"], where + ".rate", 1000, 768000) : 48000;
  const WORD channels = static_cast<WORD>(
      value.contains("channels") ? whole(value["channels"], where + ".channels", 1, 32) : 2);
  const Sample sample =
      value.contains("sample")
          ? sampleByName(text(value["sample"], where + ".sample"), where + ".sample")
          : Sample::Float32;
  // Channel counts other than 2, 6 and 8 get mask 0 unless the description gives one.
  DWORD mask = channels == 2 ? 3u : 0u;
  if (channels == 6) mask = 0x3F;
  if (channels == 8) mask = 0x63F;
  if (value.contains("mask")) mask = whole(value["mask"], where + ".mask", 0, 0xFFFFFFFFu);
  const std::string tag = value.contains("tag") ? text(value["tag"], where + ".tag") : "extensible";
  static constexpr Word<bool> kTags[] = {{"extensible", true}, {"plain", false}};
  // Called only for its check; the text itself is compared again further down.
  wordValue(tag, kTags, where + ".tag");

  // container is the space a sample takes and valid the bits used in it. They differ only for
  // Pcm24In32, with 24 valid bits in 32; Pcm32 and Float32 keep the starting values.
  WORD container = 32;
  WORD valid = 32;
  bool isFloat = false;
  switch (sample) {
    case Sample::Float32:
      isFloat = true;
      break;
    case Sample::Float64:
      isFloat = true;
      container = valid = 64;
      break;
    case Sample::Pcm16:
      container = valid = 16;
      break;
    case Sample::Pcm24:
      container = valid = 24;
      break;
    case Sample::Pcm24In32:
      valid = 24;
      break;
    case Sample::Pcm32:
      break;
    // sampleByName never yields this kind; the case keeps the switch complete.
    case Sample::Other:
      break;
  }
  WAVEFORMATEXTENSIBLE f{};
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = container;
  // Bytes per frame: 2 channels of 32 bits give 8, and at 48000 Hz 384000 bytes per second. The
  // largest case, 32 channels of 64 bits, gives 256 and fits a WORD.
  f.Format.nBlockAlign = static_cast<WORD>(channels * container / 8);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  std::vector<BYTE> bytes;
  if (tag == "plain") {
    // The plain form has no field for valid bits, so this kind could not be told from pcm32.
    if (sample == Sample::Pcm24In32) fail(where, "pcm24in32 needs the extensible tag");
    f.Format.wFormatTag = isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    f.Format.cbSize = 0;
    bytes.resize(sizeof(WAVEFORMATEX));
  } else {
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // The bytes that WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX: 40 - 18 = 22.
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = valid;
    f.dwChannelMask = mask;
    f.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    bytes.resize(sizeof(WAVEFORMATEXTENSIBLE));
  }
  // Format is the first member, so for the plain form the shorter copy is exactly the WAVEFORMATEX
  // part.
  std::memcpy(bytes.data(), &f, bytes.size());
  return bytes;
}

// Reads one signal, for a device or a session alike. For a wav the file is read at once, so a bad
// file fails the parse and not a later stream.
SignalSetup signal(const json& value, const std::string& where, const std::string& folder) {
  allowKeys(value, where, {"type", "frequency", "amplitude", "flagged", "file", "loop"});
  SignalSetup s;
  const std::string type = value.contains("type") ? text(value["type"], where + ".type") : "";
  static constexpr Word<SignalSetup::Kind> kKinds[] = {{"sine", SignalSetup::Sine},
                                                       {"pink", SignalSetup::Pink},
                                                       {"silence", SignalSetup::Silence},
                                                       {"wav", SignalSetup::Wav}};
  s.kind = wordValue(type, kKinds, where + ".type");
  if (value.contains("frequency"))
    s.frequency = number(value["frequency"], where + ".frequency", 0, 1e6);
  if (value.contains("amplitude"))
    s.amplitude = number(value["amplitude"], where + ".amplitude", 0, 16);
  if (value.contains("flagged")) s.flagged = boolean(value["flagged"], where + ".flagged");
  if (value.contains("loop")) s.loop = boolean(value["loop"], where + ".loop");
  if (s.kind == SignalSetup::Wav) {
    if (!value.contains("file")) fail(where, "a wav signal needs \"file\"");
    std::string file = text(value["file"], where + ".file");
    // A relative name is appended to folder as it stands, so folder must bring its own trailing
    // slash.
    if (!file.empty() && file[0] != '/') file = folder + file;
    std::string error;
    // A wav plays at its own level unless told otherwise; the other kinds keep the default of
    // SignalSetup.
    if (value.contains("amplitude") == false) s.amplitude = 1.0;
    if (!readWavSignal(file, s, error)) fail(where + ".file", error);
  }
  return s;
}

// Reads a list of scripted failures in file order. `call` and `code` are required, because a
// missing one becomes null and is refused; without `count` the default of Fault stays.
std::vector<Fault> faults(const json& value, const std::string& where) {
  if (!value.is_array()) fail(where, "expected a list");
  std::vector<Fault> list;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    allowKeys(value[i], at, {"call", "code", "count"});
    Fault f;
    f.call = text(value[i].value("call", json()), at + ".call");
    f.code = code(value[i].value("code", json()), at + ".code");
    if (value[i].contains("count"))
      f.remaining = static_cast<int>(whole(value[i]["count"], at + ".count", 0, 1e9));
    list.push_back(f);
  }
  return list;
}

DWORD deviceState(const std::string& s, const std::string& where) {
  static constexpr Word<DWORD> kStates[] = {{"active", DEVICE_STATE_ACTIVE},
                                            {"disabled", DEVICE_STATE_DISABLED},
                                            {"notpresent", DEVICE_STATE_NOTPRESENT},
                                            {"unplugged", DEVICE_STATE_UNPLUGGED}};
  return wordValue(s, kStates, where);
}

// The result is used as an index into defaultFor, so it relies on the ERole values running from 0
// to 2.
int roleIndex(const std::string& s, const std::string& where) {
  static constexpr Word<int> kRoles[] = {
      {"console", eConsole}, {"multimedia", eMultimedia}, {"communications", eCommunications}};
  return wordValue(s, kRoles, where);
}

// Turns hexadecimal text into bytes: "0A ff" gives 10 and 255. Spaces are skipped wherever they
// stand, even between the two digits of a byte.
std::vector<BYTE> hexBytes(const std::string& s, const std::string& where) {
  std::vector<BYTE> out;
  // The first digit of a byte waiting for its second; -1 when the next digit starts a new byte.
  int high = -1;
  for (char c : s) {
    if (c == ' ') continue;
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      fail(where, "expected hexadecimal bytes");
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<BYTE>(high * 16 + digit));
      high = -1;
    }
  }
  // A digit is still waiting for its partner, so the text ended in the middle of a byte.
  if (high >= 0) fail(where, "odd number of hexadecimal digits");
  return out;
}

// Reads one device. `index` is its place in the list and is used only to make an id when none is
// given.
DeviceSetup device(const json& value, const std::string& where, std::size_t index,
                   const std::string& folder) {
  allowKeys(value, where,
            {"id",        "flow",     "name",   "state",      "default", "format", "period",
             "exclusive", "align",    "raw",    "volume",     "muted",   "sysFx",  "fx",
             "activate",  "driftPpm", "signal", "timestamps", "faults",  "record"});
  DeviceSetup d;
  // Read before the id, because a generated id depends on the flow.
  const std::string flow = text(value.value("flow", json()), where + ".flow");
  static constexpr Word<EDataFlow> kFlows[] = {{"render", eRender}, {"capture", eCapture}};
  d.flow = wordValue(flow, kFlows, where + ".flow");
  if (value.contains("id")) {
    d.idUtf8 = text(value["id"], where + ".id");
    if (d.idUtf8.empty()) fail(where + ".id", "must not be empty");
  } else {
    char id[64];
    // The first device, if it renders, becomes
    // {0.0.0.00000000}.{00000000-0000-0000-0000-000000000001}; a capture device has 0.0.1 in
    // front. The number is the place in the whole list, so moving a device changes its generated
    // id, and sessions and events that name it must follow.
    std::snprintf(id, sizeof id, "{0.0.%d.00000000}.{00000000-0000-0000-0000-%012zu}",
                  d.flow == eRender ? 0 : 1, index + 1);
    d.idUtf8 = id;
  }
  d.id = platform::toWide(d.idUtf8);
  // A missing name is an error, while an explicit null leaves d.name unset.
  if (!value.contains("name")) fail(where, "a device needs \"name\" (null for an unreadable name)");
  if (!value["name"].is_null()) d.name = platform::toWide(text(value["name"], where + ".name"));
  if (value.contains("state"))
    d.state = deviceState(text(value["state"], where + ".state"), where + ".state");
  if (value.contains("default")) {
    const json& roles = value["default"];
    // true or false sets every role at once; a list switches on the roles it names and leaves the
    // others at their defaults.
    if (roles.is_boolean()) {
      for (bool& r : d.defaultFor) r = roles.get<bool>();
    } else if (roles.is_array()) {
      for (std::size_t i = 0; i < roles.size(); ++i) {
        const std::string at = where + ".default[" + std::to_string(i) + "]";
        d.defaultFor[roleIndex(text(roles[i], at), at)] = true;
      }
    } else {
      fail(where + ".default", "expected true, false or a list of roles");
    }
  }
  // Without a format an empty object is passed on, so the defaults of mixFormat apply.
  d.mixFormat = mixFormat(value.value("format", json::object()), where + ".format");
  if (value.contains("period")) {
    const json& p = value["period"];
    allowKeys(p, where + ".period", {"default", "minimum"});
    // The description gives milliseconds and the setup holds units of 100 ns: 10 becomes 100000,
    // and 2.66667 is rounded to 26667.
    if (p.contains("default"))
      d.defaultPeriod =
          std::llround(number(p["default"], where + ".period.default", 0.5, 1000) * 10000.0);
    if (p.contains("minimum"))
      d.minimumPeriod =
          std::llround(number(p["minimum"], where + ".period.minimum", 0.5, 1000) * 10000.0);
  }
  // Compared after both keys are read, so a period that gives only one of them is checked against
  // the default of the other.
  if (d.minimumPeriod > d.defaultPeriod)
    fail(where + ".period", "the minimum is longer than the default");
  if (value.contains("exclusive")) {
    const json& list = value["exclusive"];
    if (!list.is_array()) fail(where + ".exclusive", "expected a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string at = where + ".exclusive[" + std::to_string(i) + "]";
      ExclusiveFormat f;
      // A bare string is short for an object with only "sample"; both result codes then keep their
      // defaults.
      if (list[i].is_string()) {
        f.sample = sampleByName(list[i].get<std::string>(), at);
      } else {
        allowKeys(list[i], at, {"sample", "supported", "initialize"});
        f.sample =
            sampleByName(text(list[i].value("sample", json()), at + ".sample"), at + ".sample");
        // The two codes answer different calls: `supported` is what IsFormatSupported returns, and
        // `initialize` can make Initialize fail even for a supported format.
        if (list[i].contains("supported"))
          f.supported = code(list[i]["supported"], at + ".supported");
        if (list[i].contains("initialize"))
          f.initialize = code(list[i]["initialize"], at + ".initialize");
      }
      d.exclusive.push_back(f);
    }
  }
  // 1 means no restriction, as Initialize looks at the alignment only when it is above 1.
  if (value.contains("align")) d.alignFrames = whole(value["align"], where + ".align", 1, 1e6);
  if (value.contains("raw")) d.raw = boolean(value["raw"], where + ".raw");
  if (value.contains("volume"))
    d.volume = static_cast<float>(number(value["volume"], where + ".volume", 0, 1));
  if (value.contains("muted")) d.muted = boolean(value["muted"], where + ".muted");
  if (value.contains("sysFx"))
    d.disableSysFx = whole(value["sysFx"], where + ".sysFx", 0, 0xFFFFFFFFu);
  if (value.contains("fx")) {
    const json& fx = value["fx"];
    if (!fx.is_object()) fail(where + ".fx", "expected an object");
    // The keys at this level are value names chosen by the description, so only the objects under
    // them are checked for known keys.
    for (const auto& item : fx.items()) {
      const std::string at = where + ".fx." + item.key();
      allowKeys(item.value(), at, {"type", "data"});
      RegistryValue v;
      // value() returns a temporary here, which the const reference keeps alive to the end of the
      // loop body.
      const json& type = item.value().value("type", json());
      if (type.is_string()) {
        const std::string t = type.get<std::string>();
        if (t == "REG_DWORD")
          v.type = REG_DWORD;
        else if (t == "REG_BINARY")
          v.type = REG_BINARY;
        else if (t == "REG_SZ")
          v.type = REG_SZ;
        else
          fail(at + ".type", "expected REG_DWORD, REG_BINARY, REG_SZ or a number");
      } else {
        // Types without a word above can be given by number. A missing type is null and ends here
        // with "expected a number".
        v.type = whole(type, at + ".type", 0, 0xFFFFFFFFu);
      }
      // The data is written as hexadecimal bytes whatever the type, so a REG_SZ is not given as
      // readable text.
      v.data = hexBytes(text(item.value().value("data", json("")), at + ".data"), at + ".data");
      d.fx[platform::toWide(item.key())] = v;
    }
  }
  // Each interface has its own result code, so one activation can be made to fail while the others
  // work.
  if (value.contains("activate")) {
    const json& a = value["activate"];
    allowKeys(a, where + ".activate",
              {"audioClient", "endpointVolume", "sessionManager", "propertyStore"});
    if (a.contains("audioClient"))
      d.activateClient = code(a["audioClient"], where + ".activate.audioClient");
    if (a.contains("endpointVolume"))
      d.activateVolume = code(a["endpointVolume"], where + ".activate.endpointVolume");
    if (a.contains("sessionManager"))
      d.activateSessions = code(a["sessionManager"], where + ".activate.sessionManager");
    if (a.contains("propertyStore"))
      d.propertyStore = code(a["propertyStore"], where + ".activate.propertyStore");
  }
  // The limits keep the drifting rate well above zero: at -100000 ppm the factor is 0.9, so 48000
  // becomes 43200.
  if (value.contains("driftPpm"))
    d.driftPpm = number(value["driftPpm"], where + ".driftPpm", -100000, 100000);
  if (value.contains("signal")) d.signal = signal(value["signal"], where + ".signal", folder);
  if (value.contains("timestamps"))
    d.timestamps = boolean(value["timestamps"], where + ".timestamps");
  if (value.contains("faults")) d.faults = faults(value["faults"], where + ".faults");
  if (value.contains("record")) {
    // Start opens a recording only for render streams, so the key is refused on a capture device
    // instead of being ignored.
    if (d.flow != eRender) fail(where + ".record", "only render devices are recorded");
    d.record = text(value["record"], where + ".record");
    // Start takes an empty path as "not recorded", so an empty text is refused here.
    if (d.record.empty()) fail(where + ".record", "must not be empty");
    if (d.record[0] != '/') d.record = folder + d.record;
  }
  return d;
}

AudioSessionState sessionState(const std::string& s, const std::string& where) {
  static constexpr Word<AudioSessionState> kStates[] = {{"active", AudioSessionStateActive},
                                                        {"inactive", AudioSessionStateInactive},
                                                        {"expired", AudioSessionStateExpired}};
  return wordValue(s, kStates, where);
}

// Reads what an event does and, when `timed` is set, its time into `at`. With `timed` false
// neither the set of keys nor the time is checked, and `at` keeps its value.
SimEvent event(const json& value, const std::string& where, bool timed, double& at) {
  if (timed) {
    allowKeys(value, where, {"at", "type", "device", "role", "call", "code", "count"});
    at = number(value.value("at", json()), where + ".at", 0, 1e6);
  }
  SimEvent e;
  const std::string type = text(value.value("type", json()), where + ".type");
  static constexpr Word<SimEvent::Kind> kKinds[] = {{"unplug", SimEvent::Unplug},
                                                    {"plug", SimEvent::Plug},
                                                    {"disable", SimEvent::Disable},
                                                    {"default", SimEvent::SetDefault},
                                                    {"fail", SimEvent::Fail}};
  e.kind = wordValue(type, kKinds, where + ".type");
  // Only the type is checked here; the caller knows the device ids and compares them.
  e.device = text(value.value("device", json()), where + ".device");
  if (value.contains("role")) {
    e.role = text(value["role"], where + ".role");
    // Called for its check alone: the role stays a text, because "all" has no index.
    if (e.role != "all") roleIndex(e.role, where + ".role");
  }
  // Only a failure needs a call and a code; for the other kinds these keys are let through but not
  // read.
  if (e.kind == SimEvent::Fail) {
    e.call = text(value.value("call", json()), where + ".call");
    e.code = code(value.value("code", json()), where + ".code");
    if (value.contains("count"))
      e.count = static_cast<int>(whole(value["count"], where + ".count", 0, 1e9));
  }
  return e;
}

// Reads the whole description into `setup`. Each section is optional, and one that is absent
// leaves the setup's own defaults.
void parseInto(const json& root, WorldSetup& setup) {
  allowKeys(root, "world",
            {"selfPid", "enumerator", "devices", "processes", "events", "processLoopback"});
  if (root.contains("selfPid")) setup.selfPid = whole(root["selfPid"], "selfPid", 1, 0xFFFFFFFFu);
  if (root.contains("enumerator")) setup.enumeratorResult = code(root["enumerator"], "enumerator");
  if (root.contains("devices")) {
    const json& list = root["devices"];
    if (!list.is_array()) fail("devices", "expected a list");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < list.size(); ++i) {
      DeviceSetup d = device(list[i], "devices[" + std::to_string(i) + "]", i, setup.folder);
      // insert() reports false for an id already in the set, which also catches a given id that
      // equals a generated one.
      if (!ids.insert(d.idUtf8).second)
        fail("devices[" + std::to_string(i) + "].id", "\"" + d.idUtf8 + "\" is used twice");
      setup.devices.push_back(std::move(d));
    }
    // At most one active device per flow and role may be the default. A role without a default is
    // accepted, and so is an unplugged device that claims the same role as an active one.
    for (int flow = 0; flow < 2; ++flow)
      for (int role = 0; role < 3; ++role) {
        int count = 0;
        // Each comparison adds 0 or 1, so count is the number of active defaults.
        for (const DeviceSetup& d : setup.devices)
          count += d.flow == flow && d.defaultFor[role] && d.state == DEVICE_STATE_ACTIVE;
        if (count > 1)
          fail("devices", std::string("more than one active ") +
                              (flow == 0 ? "render" : "capture") +
                              " device is the default for one role");
      }
  }
  // Looks in the devices read so far, so it may be used only after the devices section. Ids are
  // compared exactly, in their UTF-8 form.
  const auto knownDevice = [&setup](const std::string& id) {
    for (const DeviceSetup& d : setup.devices)
      if (d.idUtf8 == id) return true;
    return false;
  };
  if (root.contains("processes")) {
    const json& list = root["processes"];
    if (!list.is_array()) fail("processes", "expected a list");
    std::set<DWORD> pids;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string where = "processes[" + std::to_string(i) + "]";
      allowKeys(list[i], where, {"pid", "parent", "image", "running", "sessions"});
      ProcessSetup p;
      p.pid = whole(list[i].value("pid", json()), where + ".pid", 0, 0xFFFFFFFFu);
      // Process loopback finds a process tree by pid, so each pid may stand for one process only.
      if (!pids.insert(p.pid).second) fail(where + ".pid", "used twice");
      // The parent need not be in the list.
      if (list[i].contains("parent"))
        p.parent = whole(list[i]["parent"], where + ".parent", 0, 0xFFFFFFFFu);
      p.image = platform::toWide(text(list[i].value("image", json()), where + ".image"));
      if (list[i].contains("running")) p.running = boolean(list[i]["running"], where + ".running");
      if (list[i].contains("sessions")) {
        const json& sessions = list[i]["sessions"];
        if (!sessions.is_array()) fail(where + ".sessions", "expected a list");
        for (std::size_t k = 0; k < sessions.size(); ++k) {
          const std::string at = where + ".sessions[" + std::to_string(k) + "]";
          allowKeys(sessions[k], at, {"device", "state", "signal", "control2"});
          SessionSetup s;
          s.device = text(sessions[k].value("device", json()), at + ".device");
          if (!knownDevice(s.device))
            fail(at + ".device", "no device has the id \"" + s.device + "\"");
          if (sessions[k].contains("state"))
            s.state = sessionState(text(sessions[k]["state"], at + ".state"), at + ".state");
          if (sessions[k].contains("signal"))
            s.signal = signal(sessions[k]["signal"], at + ".signal", setup.folder);
          if (sessions[k].contains("control2"))
            s.control2 = boolean(sessions[k]["control2"], at + ".control2");
          // Capture streams address a session by its process and session index, so both lists keep
          // the order of the file.
          p.sessions.push_back(std::move(s));
        }
      }
      setup.processes.push_back(std::move(p));
    }
  }
  if (root.contains("processLoopback")) {
    const json& pl = root["processLoopback"];
    allowKeys(pl, "processLoopback",
              {"call", "result", "completes", "delivers", "period", "delay", "driftPpm", "faults"});
    // A reference into setup, so keys that are absent leave the defaults in place.
    ProcessLoopbackSetup& s = setup.processLoopback;
    if (pl.contains("call")) s.callResult = code(pl["call"], "processLoopback.call");
    if (pl.contains("result")) s.activateResult = code(pl["result"], "processLoopback.result");
    if (pl.contains("completes"))
      s.completes = boolean(pl["completes"], "processLoopback.completes");
    if (pl.contains("delivers")) s.delivers = boolean(pl["delivers"], "processLoopback.delivers");
    // Milliseconds to units of 100 ns, as for devices; this one value serves as both default and
    // minimum period.
    if (pl.contains("period"))
      s.period = std::llround(number(pl["period"], "processLoopback.period", 0.5, 1000) * 10000.0);
    if (pl.contains("delay")) s.delay = number(pl["delay"], "processLoopback.delay", 0, 3600);
    if (pl.contains("driftPpm"))
      s.driftPpm = number(pl["driftPpm"], "processLoopback.driftPpm", -100000, 100000);
    if (pl.contains("faults")) s.faults = faults(pl["faults"], "processLoopback.faults");
  }
  if (root.contains("events")) {
    const json& list = root["events"];
    if (!list.is_array()) fail("events", "expected a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string where = "events[" + std::to_string(i) + "]";
      EventSetup e;
      e.event = event(list[i], where, true, e.at);
      // Besides a device id, the word processLoopback is accepted as the target of an event.
      if (e.event.device != "processLoopback" && !knownDevice(e.event.device))
        fail(where + ".device", "no device has the id \"" + e.event.device + "\"");
      // Events are kept in file order and not sorted by time here.
      setup.events.push_back(e);
    }
  }
}

}  // namespace

// Returns true when the whole text was accepted; otherwise returns false with the reason in
// `error`.
bool parseWorld(const std::string& textIn, WorldSetup& setup, std::string& error) {
  try {
    constexpr int maxDepth = 32;
    // The callback runs during parsing, so text that is nested too deeply is stopped before the
    // rest of it is read. Returning true keeps the element.
    const json root = json::parse(textIn, [](int depth, json::parse_event_t, json&) {
      if (depth > maxDepth) throw WorldError("nested deeper than 32 levels");
      return true;
    });
    // Fills setup in place, so after a failure it may hold part of a world and must not be used.
    parseInto(root, setup);
    return true;
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // Removes the library's prefix: "[json.exception.parse_error.101] parse error at ..." becomes
    // "parse error at ...". Text without that prefix is passed on whole.
    const auto close = what.find("] ");
    if (what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      what = what.substr(close + 2);
    error = what;
  } catch (const std::exception& e) {
    // Takes the errors thrown by fail() and by the depth check, whose text is already meant for
    // the reader, and other library errors unchanged.
    error = e.what();
  }
  return false;
}

}  // namespace korvane::audio::sim
