/*
 * Builds a JSON report on the audio set-up: an entry for each listed render endpoint, and a list
 * of issues for the user. Device settings are read first, and they raise issues only for endpoints
 * that the chosen source or output matches. After that come the checks that output and source can
 * be found, and a look at the running processes. A setting that cannot be read is kept apart from
 * one that is off: its key is left out of the device's entry.
 */
#include "relay/health_checks.h"

#include <cstring>
#include <vector>

#include "audio-common/text_convert.h"
#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/process_list.h"
#include "relay/endpoint_lookup.h"

namespace korvane::relay {

namespace {

using nlohmann::json;

constexpr const wchar_t* kLoudnessEqValue = L"{fc52a749-4be9-4510-896e-966ba6525980},3";
constexpr std::size_t kFxValueLimit = 64;  // bytes; larger values count as unreadable

json issue(const char* id, const char* severity, const std::string& text, const char* fix) {
  return json{{"id", id}, {"severity", severity}, {"text", text}, {"fix", fix}};
}

json deviceIssue(const char* id, const char* severity, const std::string& device, const char* text,
                 const char* fix) {
  json i = issue(id, severity, text, fix);
  i["device"] = device;
  return i;
}

// The endpoint's "effects disabled" property: true/false when it reads as a 32-bit unsigned value.
bool readEnhancements(IMMDeviceEnumerator* enumerator, const std::wstring& id, bool& on) {
  audio::Held<IMMDevice> device;
  // On this and the other failure paths the caller's flag stays as it was, so it means something
  // only when true is returned.
  if (FAILED(enumerator->GetDevice(id.c_str(), device.out())) || !device) return false;
  audio::Held<IPropertyStore> store;
  bool known = false;
  if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.out())) && store) {
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &value)) &&
        value.vt == VT_UI4) {
      // The property is a disable flag, so 0 means that the enhancements are on.
      on = value.ulVal == 0;
      known = true;
    }
    PropVariantClear(&value);
  }
  return known;
}

// Low byte first: the bytes 0B 00 give 11. Neither reader checks the range, so callers must test
// the size beforehand.
std::uint16_t read16(const std::vector<BYTE>& d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

// The bytes are widened to unsigned before the shift, because a top byte of 0x80 or more would not
// fit a signed int when shifted by 24.
std::uint32_t read32(const std::vector<BYTE>& d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
         (static_cast<std::uint32_t>(d[at + 2]) << 16) |
         (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// Folds only A to Z, so the result does not depend on the locale.
wchar_t foldCase(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// The executable's file name without its folder and without a trailing ".exe", case folded.
std::wstring processKey(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"/\\");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  for (wchar_t& c : name) c = foldCase(c);
  // Runs after the folding, so ".EXE" is removed too. A name that is just ".exe" is kept, as it
  // would otherwise become empty.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, L".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

}  // namespace

// Returns 1 for on, 0 for off and -1 when the value is missing, unreadable or in a form not
// handled here.
int readLoudnessEq(const std::wstring& endpointId) {
  // An endpoint ID has the form {0.0.0.00000000}.{GUID}. The GUID holds no dot, so the last dot is
  // the one in front of it.
  const std::size_t dot = endpointId.rfind(L'.');
  if (endpointId.empty() || dot == std::wstring::npos) return -1;
  const std::wstring guid = endpointId.substr(dot + 1);
  std::shared_ptr<audio::AudioBackend> backend = audio::currentAudioBackend();
  if (!backend) return -1;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  if (!backend->readEndpointFxValue(guid, kLoudnessEqValue, type, data) ||
      data.size() > kFxValueLimit)
    return -1;
  if (type == REG_DWORD && data.size() >= 4) return read32(data, 0) != 0 ? 1 : 0;
  // Twelve bytes are the 8 before the value plus the 4 that the widest read below takes.
  if (type == REG_BINARY && data.size() >= 12) {
    // A stored property value: its variant type, padding, then the value from byte 8.
    if (read16(data, 0) == VT_BOOL) return read16(data, 8) != 0 ? 1 : 0;
    // Variant types other than VT_BOOL are read as 32 bits. A VT_BOOL fills only two bytes, so the
    // branch above leaves the two after it out of the answer.
    return read32(data, 8) != 0 ? 1 : 0;
  }
  return -1;
}

// Both names go through processKey, so "C:\\Apps\\Demo.EXE" and "demo" match, while "demo2" does
// not. A failed snapshot also gives false, so false does not prove that the process is absent.
bool isProcessRunning(const std::wstring& exeName) {
  const std::wstring wanted = processKey(exeName);
  std::vector<platform::ProcessSnapshotEntry> processes;
  if (!audio::snapshotAudioProcesses(processes)) return false;
  for (const platform::ProcessSnapshotEntry& p : processes)
    if (processKey(platform::toWide(p.exeName)) == wanted) return true;
  return false;
}

// Replaces whatever report held and returns the same object. An empty source or output means none
// is chosen, and its checks are skipped.
nlohmann::json& runHealthChecks(nlohmann::json& report, IMMDeviceEnumerator* enumerator,
                                const std::string& source, bool sourceIsLoopback,
                                const std::string& output) {
  report = json{{"devices", json::array()}, {"issues", json::array()}};
  // These references stay valid when "avCapture" is added further down, because nlohmann::json
  // keeps object members in a std::map, where an insertion moves no other element.
  json& devices = report["devices"];
  json& issues = report["issues"];
  // The engine takes the loopback source "default" to be the default output, so do the checks.
  const bool defaultLoopback = sourceIsLoopback && source == "default";

  for (const audio::DeviceInfo& info : audio::listEndpoints(enumerator, eRender)) {
    const std::string name = platform::toUtf8(info.name);
    json entry{{"name", name}, {"default", info.isDefault}};
    bool enhancements = false;
    const bool enhancementsKnown = readEnhancements(enumerator, info.id, enhancements);
    if (enhancementsKnown) entry["enhancements"] = enhancements;
    const int loudness = readLoudnessEq(info.id);
    // The unknown result, -1, adds no key.
    if (loudness == 0 || loudness == 1) entry["loudnessEq"] = loudness == 1;
    devices.push_back(entry);

    // Names match by case-sensitive substring, so the output "Head" marks every endpoint with
    // "Head" in its name. With a capture source only the output can mark one, since the other two
    // branches need a loopback source.
    bool used = false;
    if (!output.empty() && name.find(output) != std::string::npos)
      used = true;
    else if (defaultLoopback)
      used = info.isDefault;
    else if (sourceIsLoopback && !source.empty() && name.find(source) != std::string::npos)
      used = true;
    if (!used) continue;
    // At most one issue per device: loudness equalization takes precedence, and the general
    // enhancements notice appears only when it is off or unknown.
    if (loudness == 1)
      issues.push_back(deviceIssue(
          "loudness-eq", "warn", name,
          "Windows Loudness Equalization is on for this device: it changes levels on top of Korvane (double "
          "processing).",
          "Sound settings \u2192 device \u2192 Properties \u2192 Enhancements: untick Loudness Equalization (or "
          "turn enhancements off)."));
    else if (enhancementsKnown && enhancements)
      issues.push_back(deviceIssue(
          "enhancements", "info", name, "Windows audio enhancements are on for this device.",
          "Turn them off for the cleanest result (Sound settings \u2192 device \u2192 Audio enhancements: Off)."));
  }

  // Only receives the lookup results; the checks below use nothing but success or failure.
  audio::DeviceInfo found;
  if (!output.empty() &&
      !audio::findEndpoint(enumerator, eRender, platform::toWide(output), found, nullptr))
    issues.push_back(issue("output-missing", "error",
                           "Headphone output \"" + output + "\" is not connected.",
                           "Plug it in, or choose another output in Setup."));
  // A loopback source is a render endpoint being listened to, so it is looked up among those;
  // other sources are looked up among the capture endpoints.
  if (!source.empty()) {
    const bool present =
        defaultLoopback ? findDefaultEndpoint(enumerator, eRender, found)
                        : audio::findEndpoint(enumerator, sourceIsLoopback ? eRender : eCapture,
                                              platform::toWide(source), found, nullptr);
    if (!present)
      issues.push_back(issue("source-missing", "error",
                             "Source device \"" + source + "\" is not available.",
                             "Reconnect it, or choose another source in Setup."));
  }

  // The second process list is taken only when the first name was not found.
  const bool avCapture = isProcessRunning(L"avp.exe") || isProcessRunning(L"avpui.exe");
  report["avCapture"] = avCapture;
  if (avCapture)
    issues.push_back(issue(
        "av-capture", "info",
        "Security software with microphone/audio-capture protection is running; it can silently "
        "block Korvane's capture.",
        "If the status stays 'Idle (no audio)' while a game plays, allow ovx_relay when your "
        "security software asks, or mark it as trusted."));
  return report;
}

}  // namespace korvane::relay
