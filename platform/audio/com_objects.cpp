/*
 * Implements task memory on the C heap, and the property values and texts that live in it.
 */
#include "platform/audio/com_objects.h"

#include <cwchar>

#include "platform/audio/com_object.h"

#include <cstdlib>
#include <cstring>

// malloc(0) may return null, so one byte is requested and null always means failure.
void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void CoTaskMemFree(void* memory) { std::free(memory); }

void PropVariantInit(PROPVARIANT* value) {
  if (value) std::memset(value, 0, sizeof *value);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (!value) return E_POINTER;
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  // Zeroing yields VT_EMPTY, so clearing twice frees the text once.
  std::memset(value, 0, sizeof *value);
  return S_OK;
}

namespace korvane::audio {

LPWSTR taskText(const std::wstring& text) {
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::wmemcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace korvane::audio
