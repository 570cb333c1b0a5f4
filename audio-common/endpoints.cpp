/*
 * Lists the active audio endpoints of one direction and finds one of them by name. The search
 * takes a fresh list on each call, built from every device's id and friendly name, and compares
 * names without regard to ASCII case. Ids serve to mark the default device.
 */
#include "audio-common/endpoints.h"

#include "platform/audio/com_holder.h"

namespace korvane::audio {

namespace {

// Folds A-Z only: every other character is compared as it stands.
std::wstring lowerAscii(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

bool readId(IMMDevice* device, std::wstring& id) {
  HeldMemory<wchar_t> text;
  if (FAILED(device->GetId(text.out())) || !text) return false;
  id = text.get();
  return true;
}

}  // namespace

std::wstring readFriendlyName(IMMDevice* device) {
  Held<IPropertyStore> store;
  // The placeholder stands for any name that can't be read, so such a device still appears in the
  // list.
  if (!device || FAILED(device->OpenPropertyStore(STGM_READ, store.out())) || !store) return L"?";
  PROPVARIANT value;
  // Initialised first so that PropVariantClear below is valid even when GetValue fails.
  PropVariantInit(&value);
  std::wstring name = L"?";
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal)
    name = value.pwszVal;
  PropVariantClear(&value);
  return name;
}

std::vector<DeviceInfo> listEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
  std::vector<DeviceInfo> list;
  if (!enumerator) return list;
  // Stays empty when there is no default or its id can't be read; no device is then marked as
  // default.
  std::wstring defaultId;
  {
    Held<IMMDevice> byDefault;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, byDefault.out())) &&
        byDefault && !readId(byDefault.get(), defaultId))
      defaultId.clear();
  }

  Held<IMMDeviceCollection> devices;
  if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, devices.out())) || !devices)
    return list;
  UINT count = 0;
  if (FAILED(devices->GetCount(&count))) count = 0;
  for (UINT i = 0; i < count; ++i) {
    Held<IMMDevice> device;
    DeviceInfo info;
    // A device whose id can't be read is left out, unlike one without a readable name.
    if (SUCCEEDED(devices->Item(i, device.out())) && device && readId(device.get(), info.id)) {
      info.name = readFriendlyName(device.get());
      info.capture = flow == eCapture;
      info.isDefault = !defaultId.empty() && info.id == defaultId;
      list.push_back(std::move(info));
    }
  }
  return list;
}

bool findEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, const std::wstring& name,
                  DeviceInfo& result, std::wstring* error) {
  const std::wstring wanted = lowerAscii(name);
  const std::vector<DeviceInfo> list = listEndpoints(enumerator, flow);
  // Points into list, which must therefore stay unchanged until the result is copied.
  const DeviceInfo* candidate = nullptr;
  int candidates = 0;
  for (const DeviceInfo& info : list) {
    const std::wstring lowered = lowerAscii(info.name);
    // A full match wins at once, even after partial ones: "speakers" picks "Speakers" although
    // "Speakers (USB)" came earlier.
    if (lowered == wanted) {
      result = info;
      return true;
    }
    if (lowered.find(wanted) != std::wstring::npos) {
      if (candidates == 0) candidate = &info;
      ++candidates;
    }
  }
  // A partial match counts only when it is the sole one. On failure result is left untouched.
  if (candidates == 1) {
    result = *candidate;
    return true;
  }
  if (error) {
    if (candidates == 0)
      *error = std::wstring(L"no active ") + (flow == eCapture ? L"capture" : L"render") +
               L" device matches \"" + name + L"\"";
    else
      *error = L"\"" + name + L"\" matches several devices; be more specific";
  }
  return false;
}

}  // namespace korvane::audio
