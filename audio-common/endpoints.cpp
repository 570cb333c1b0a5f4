#include "audio-common/endpoints.h"

namespace {

// Folds A-Z only: every other character is compared as it stands.
std::wstring lowerAscii(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

bool readId(IMMDevice* device, std::wstring& id) {
  LPWSTR text = nullptr;
  if (FAILED(device->GetId(&text)) || !text) return false;
  id = text;
  CoTaskMemFree(text);
  return true;
}

}  // namespace

std::wstring readFriendlyName(IMMDevice* device) {
  IPropertyStore* store = nullptr;
  if (!device || FAILED(device->OpenPropertyStore(STGM_READ, &store)) || !store) return L"?";
  PROPVARIANT value;
  PropVariantInit(&value);
  std::wstring name = L"?";
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal)
    name = value.pwszVal;
  PropVariantClear(&value);
  releaseCom(store);
  return name;
}

std::vector<DeviceInfo> listEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
  std::vector<DeviceInfo> list;
  if (!enumerator) return list;
  std::wstring defaultId;
  IMMDevice* byDefault = nullptr;
  if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, &byDefault)) && byDefault &&
      !readId(byDefault, defaultId))
    defaultId.clear();
  releaseCom(byDefault);

  IMMDeviceCollection* devices = nullptr;
  if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &devices)) || !devices)
    return list;
  UINT count = 0;
  if (FAILED(devices->GetCount(&count))) count = 0;
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* device = nullptr;
    DeviceInfo info;
    if (SUCCEEDED(devices->Item(i, &device)) && device && readId(device, info.id)) {
      info.name = readFriendlyName(device);
      info.capture = flow == eCapture;
      info.isDefault = !defaultId.empty() && info.id == defaultId;
      list.push_back(std::move(info));
    }
    releaseCom(device);
  }
  releaseCom(devices);
  return list;
}

bool findEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, const std::wstring& name,
                  DeviceInfo& result, std::wstring* error) {
  const std::wstring wanted = lowerAscii(name);
  const std::vector<DeviceInfo> list = listEndpoints(enumerator, flow);
  const DeviceInfo* candidate = nullptr;
  int candidates = 0;
  for (const DeviceInfo& info : list) {
    const std::wstring lowered = lowerAscii(info.name);
    if (lowered == wanted) {
      result = info;
      return true;
    }
    if (lowered.find(wanted) != std::wstring::npos) {
      if (candidates == 0) candidate = &info;
      ++candidates;
    }
  }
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
