/*
 * Lists the audio sessions of the active playback devices, as text or as one line of JSON. The
 * walk goes from the device enumerator through each device's session manager to its sessions, and
 * a device or session that fails on the way is skipped without ending the list. Text is written as
 * the walk goes and shows every session it reaches, while JSON is gathered in a string and written
 * at the end, with one entry per process.
 */
#include "razoverez/app_list.h"

#include <set>

#include "audio-common/endpoints.h"
#include "audio-common/text_convert.h"
#include "platform/audio/audio_backend.h"
#include "platform/audio/audio_sessions.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/process_list.h"

namespace korvane::razoverez {

namespace {

// The longest image path the name lookup takes (in wide characters, with its terminator).
constexpr std::size_t kImagePathLimit = 260;

const char* stateWord(AudioSessionState state) {
  switch (state) {
    case AudioSessionStateActive:
      return "playing";
    case AudioSessionStateInactive:
      return "idle";
    default:
      return "expired";
  }
}

}  // namespace

std::wstring processExeName(std::uint32_t pid) {
  // Process 0 is answered before the lookup, so it never ends up as "?".
  if (pid == 0) return L"System sounds";
  std::wstring path;
  if (!audio::processImagePath(pid, path) || path.size() >= kImagePathLimit) return L"?";
  // Either separator counts: "C:\Games/a.exe" gives "a.exe", and a path without one is returned
  // whole.
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string jsonSafeName(const std::string& utf8) {
  std::string out;
  for (char c : platform::toValidUtf8(utf8)) {
    // Where char is signed, the bytes of a multi-byte character are negative and would pass for
    // control characters; as unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '_';
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

int listAudioApps(bool json, std::FILE* out) {
  audio::Held<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                              IID_IMMDeviceEnumerator, enumerator.outVoid())) ||
      !enumerator)
    return 1;
  audio::Held<IMMDeviceCollection> devices;
  UINT count = 0;
  // A failure here counts as no devices: the heading or an empty array is still printed and the
  // result is 0.
  if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.out())) ||
      !devices || FAILED(devices->GetCount(&count)))
    count = 0;
  if (!json) std::fputs("Apps with audio sessions:\n", out);
  std::string list = "[";
  // Kept across all devices, so in JSON a process with several sessions appears once, with the
  // state of the first one met.
  std::set<std::uint32_t> listed;

  for (UINT d = 0; d < count; ++d) {
    audio::Held<IMMDevice> device;
    audio::Held<IAudioSessionManager2> manager;
    audio::Held<IAudioSessionEnumerator> sessions;
    int sessionCount = 0;
    if (FAILED(devices->Item(d, device.out())) || !device ||
        FAILED(
            device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.outVoid())) ||
        !manager || FAILED(manager->GetSessionEnumerator(sessions.out())) || !sessions ||
        FAILED(sessions->GetCount(&sessionCount)))
      continue;
    for (int i = 0; i < sessionCount; ++i) {
      audio::Held<IAudioSessionControl> session;
      audio::Held<IAudioSessionControl2> session2;
      if (FAILED(sessions->GetSession(i, session.out())) || !session ||
          FAILED(session->QueryInterface(IID_IAudioSessionControl2, session2.outVoid())) ||
          !session2)
        continue;
      // A pid left at 0 is printed as text but kept out of the JSON.
      DWORD pid = 0;
      session2->GetProcessId(&pid);
      AudioSessionState state = AudioSessionStateExpired;
      if (FAILED(session->GetState(&state))) state = AudioSessionStateExpired;
      if (!json) {
        std::fprintf(out, "  %6lu  %-32s %s\n", static_cast<unsigned long>(pid),
                     platform::toUtf8(processExeName(pid)).c_str(), stateWord(state));
      } else if (pid != 0 && listed.insert(pid).second) {
        // The opening bracket alone has size 1, so the first entry gets no comma.
        if (list.size() > 1) list += ',';
        list += "{\"pid\":" + std::to_string(pid) + ",\"exe\":\"" +
                jsonSafeName(platform::toUtf8(processExeName(pid))) + "\",\"state\":\"" +
                stateWord(state) + "\"}";
      }
    }
  }
  if (json) std::fprintf(out, "%s]\n", list.c_str());
  return 0;
}

}  // namespace korvane::razoverez
