#pragma once
// Audio streams: the audio client, its capture and render services and its clock.
//
// Semantics the callers rely on (both back ends):
// - Shared mode takes the endpoint's mix format, or any PCM/float format with
//   AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM; exclusive mode takes only a format that
//   IsFormatSupported(EXCLUSIVE) answers S_OK for, and may refuse a period with
//   AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED (GetBufferSize then gives the aligned frame count).
// - AUDCLNT_STREAMFLAGS_LOOPBACK captures what a render endpoint plays.
// - Capture packets are one device period each; GetBuffer gives the device position of the
//   packet's first frame and its performance-counter time (100-ns units of the monotonic clock,
//   see platform/audio/event.h).
// - Render padding is the number of frames written and not yet played; it drains at the
//   device's rate.
// - Once the endpoint is lost (unplugged, disabled) every stream call answers
//   AUDCLNT_E_DEVICE_INVALIDATED.
// - Event-driven streams initialised with the same audio session GUID belong together (one
//   route): a back end may serve them on one connection, so that the thread waiting on one of
//   their events also moves the others' data.
#include "platform/audio/com_objects.h"
#include "platform/audio/event.h"
#include "platform/audio/wave_format.h"

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

inline constexpr DWORD AUDCLNT_STREAMFLAGS_CROSSPROCESS = 0x00010000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

// Packet and buffer flags.
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

struct IAudioClient : IUnknown {
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                             REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                             const WAVEFORMATEX* format, LPCGUID sessionGuid) = 0;
  virtual HRESULT GetBufferSize(UINT32* frames) = 0;
  virtual HRESULT GetStreamLatency(REFERENCE_TIME* latency) = 0;
  virtual HRESULT GetCurrentPadding(UINT32* frames) = 0;
  // S_OK, S_FALSE (shared: with the closest format in *closest when asked for) or
  // AUDCLNT_E_UNSUPPORTED_FORMAT.
  virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                    WAVEFORMATEX** closest) = 0;
  // The mix format in task memory (CoTaskMemFree); usually a WAVEFORMATEXTENSIBLE.
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  // IID_IAudioCaptureClient, IID_IAudioRenderClient, IID_IAudioClock.
  virtual HRESULT GetService(REFIID iid, void** service) = 0;

 protected:
  ~IAudioClient() = default;
};
inline constexpr IID IID_IAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};

enum AUDIO_STREAM_CATEGORY {
  AudioCategory_Other = 0,
  AudioCategory_Communications = 3,
  AudioCategory_Media = 11,
};
inline constexpr DWORD AUDCLNT_STREAMOPTIONS_NONE = 0;
inline constexpr DWORD AUDCLNT_STREAMOPTIONS_RAW = 1;

struct AudioClientProperties {
  UINT32 cbSize;  // 16
  BOOL bIsOffload;
  AUDIO_STREAM_CATEGORY eCategory;
  DWORD Options;
};
static_assert(sizeof(AudioClientProperties) == 16);

// Client properties (RAW mode). Asked for with QueryInterface(IID_IAudioClient2); a back end or an
// endpoint without it answers E_NOINTERFACE. Set after activation, before Initialize.
struct IAudioClient2 : IAudioClient {
  virtual HRESULT SetClientProperties(const AudioClientProperties* properties) = 0;

 protected:
  ~IAudioClient2() = default;
};
inline constexpr IID IID_IAudioClient2 = {
    0x726778CD, 0xF60A, 0x4EDA, {0x82, 0xDE, 0xE4, 0x76, 0x10, 0xCD, 0x78, 0xAA}};

// Shared streams in a period of their own, shorter than the device period where the engine
// allows it. Asked for with QueryInterface(IID_IAudioClient3); a back end without it answers
// E_NOINTERFACE and its shared streams run in the device period. A back end may hand it out
// without RAW support: SetClientProperties then refuses RAW.
struct IAudioClient3 : IAudioClient2 {
  // Periods (frames) a shared stream of this format may ask for: the default, the step between
  // them (fundamental), the smallest and the largest.
  virtual HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* defaultPeriod,
                                            UINT32* fundamentalPeriod, UINT32* minimumPeriod,
                                            UINT32* maximumPeriod) = 0;
  virtual HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format, UINT32* period) = 0;
  // Initialize in shared mode with a period (a multiple of the fundamental between the minimum
  // and the maximum): capture packets of that many frames, render events as often.
  virtual HRESULT InitializeSharedAudioStream(DWORD streamFlags, UINT32 periodFrames,
                                              const WAVEFORMATEX* format, LPCGUID sessionGuid) = 0;

 protected:
  ~IAudioClient3() = default;
};
inline constexpr IID IID_IAudioClient3 = {
    0x7ED4EE07, 0x8E67, 0x4CD4, {0x8C, 0x1A, 0x2B, 0x7A, 0x59, 0x87, 0xAD, 0x42}};

struct IAudioCaptureClient : IUnknown {
  // The next packet: AUDCLNT_S_BUFFER_EMPTY (and 0 frames) when none is ready. devicePosition
  // and qpcPosition may be null.
  virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                            UINT64* qpcPosition) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
  virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;

 protected:
  ~IAudioCaptureClient() = default;
};
inline constexpr IID IID_IAudioCaptureClient = {
    0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

struct IAudioRenderClient : IUnknown {
  // Room for frames frames; AUDCLNT_E_BUFFER_TOO_LARGE when more than the free space.
  virtual HRESULT GetBuffer(UINT32 frames, BYTE** data) = 0;
  // frames of the buffer were written (AUDCLNT_BUFFERFLAGS_SILENT: play silence instead).
  virtual HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) = 0;

 protected:
  ~IAudioRenderClient() = default;
};
inline constexpr IID IID_IAudioRenderClient = {
    0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};

// The stream's play (or capture) position.
struct IAudioClock : IUnknown {
  // Units of the position per second.
  virtual HRESULT GetFrequency(UINT64* frequency) = 0;
  // The position, and the performance-counter time (100-ns units) at which it was read.
  virtual HRESULT GetPosition(UINT64* position, UINT64* qpcPosition) = 0;
  virtual HRESULT GetCharacteristics(DWORD* characteristics) = 0;

 protected:
  ~IAudioClock() = default;
};
inline constexpr IID IID_IAudioClock = {
    0xCD63314F, 0x3FBA, 0x4A1B, {0x81, 0x2C, 0xEF, 0x96, 0x35, 0x87, 0x28, 0xE7}};
