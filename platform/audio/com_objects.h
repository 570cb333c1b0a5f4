#pragma once
// The small object model of the audio layer: reference-counted interfaces with QueryInterface,
// interface identifiers, task-memory allocation and property values. It has the shape of COM so
// that the audio code reads like the Windows calls it was designed around, without COM itself.
#include <cstddef>
#include <cstdint>

#include "platform/audio/result_codes.h"
#include "platform/base/win_types.h"

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using ULONG = std::uint32_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using LONG = std::int32_t;
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
// Durations and periods in 100-nanosecond units.
using REFERENCE_TIME = std::int64_t;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;
using LPCGUID = const GUID*;

constexpr bool operator==(const GUID& a, const GUID& b) {
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3;
}
constexpr bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Activation contexts: accepted and ignored (there is only one kind of server).
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// The base of every interface. Objects free themselves when the last reference is released.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// A marker interface without operations of its own (objects callable from any thread).
struct IAgileObject : IUnknown {
 protected:
  ~IAgileObject() = default;
};
inline constexpr IID IID_IAgileObject = {
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

// Memory handed out by the layer (ids, mix formats) is freed with CoTaskMemFree.
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* memory);

// Property values, as far as the audio layer uses them.
using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_LPWSTR = 31;
inline constexpr VARTYPE VT_BLOB = 65;

struct BLOB {
  ULONG cbSize;
  BYTE* pBlobData;
};

struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    ULONG ulVal;
    std::int16_t boolVal;
    LPWSTR pwszVal;
    BLOB blob;
  };
};
void PropVariantInit(PROPVARIANT* value);
// Frees what the value owns (a VT_LPWSTR text from the layer; a VT_BLOB is the caller's) and
// empties it.
HRESULT PropVariantClear(PROPVARIANT* value);

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
constexpr bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return a.fmtid == b.fmtid && a.pid == b.pid;
}

// The endpoint's friendly name (VT_LPWSTR).
inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
// Whether the endpoint's effects are disabled (VT_UI4; 0 = enhancements on).
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_Disable_SysFx = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 5};

inline constexpr DWORD STGM_READ = 0x0;

struct IPropertyStore : IUnknown {
  virtual HRESULT GetCount(DWORD* count) = 0;
  virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;
  // The value, or VT_EMPTY with S_OK when the store does not hold the key.
  virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;

 protected:
  ~IPropertyStore() = default;
};
inline constexpr IID IID_IPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
