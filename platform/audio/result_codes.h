/*
 * Defines the result codes as typed constants that callers can return, compare and print. The top
 * bit of the 32-bit pattern marks a failure, the bits below it name the facility, and the low 16
 * bits hold the code itself. The values are part of what users see in messages, so an existing one
 * must not be renumbered.
 */
#pragma once
// Result codes of the audio layer. They keep their Windows numeric values, so that messages that
// print a failed call's code ("hr=0x88890004") read the same as on Windows.
#include <cstdint>

#include "platform/base/win_types.h"

// The literals are unsigned because they exceed the range of a signed 32-bit integer; the cast
// keeps the bit pattern.
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
// 0x8007 marks a wrapped Win32 error, whose number is in the low 16 bits: 0x0005 here is error 5,
// and 0x0490 in E_NOTFOUND is error 1168.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
// HRESULT_FROM_WIN32(ERROR_TIMEOUT): an asynchronous activation that did not complete in time.
inline constexpr HRESULT HRESULT_ERROR_TIMEOUT = static_cast<HRESULT>(0x800705B4u);
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
inline constexpr HRESULT HRESULT_ERROR_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);
// The class (here: the audio back end) is not available.
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

// The audio client codes share the prefix 0x8889 and count in hexadecimal with gaps: 0x000B is
// followed by 0x000E, and 0x0019 by 0x0020.
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001u);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002u);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = static_cast<HRESULT>(0x88890003u);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = static_cast<HRESULT>(0x88890006u);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007u);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008u);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009u);
inline constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = static_cast<HRESULT>(0x8889000Au);
inline constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING = static_cast<HRESULT>(0x8889000Bu);
inline constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = static_cast<HRESULT>(0x8889000Eu);
inline constexpr HRESULT AUDCLNT_E_ENDPOINT_CREATE_FAILED = static_cast<HRESULT>(0x8889000Fu);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010u);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = static_cast<HRESULT>(0x88890011u);
inline constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_ONLY = static_cast<HRESULT>(0x88890012u);
inline constexpr HRESULT AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL = static_cast<HRESULT>(0x88890013u);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = static_cast<HRESULT>(0x88890014u);
inline constexpr HRESULT AUDCLNT_E_INCORRECT_BUFFER_SIZE = static_cast<HRESULT>(0x88890015u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = static_cast<HRESULT>(0x88890016u);
inline constexpr HRESULT AUDCLNT_E_CPUUSAGE_EXCEEDED = static_cast<HRESULT>(0x88890017u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_ERROR = static_cast<HRESULT>(0x88890018u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED = static_cast<HRESULT>(0x88890019u);
inline constexpr HRESULT AUDCLNT_E_INVALID_DEVICE_PERIOD = static_cast<HRESULT>(0x88890020u);
// A success code: the prefix is 0x0889, with the top bit clear, so FAILED does not catch it and a
// caller has to compare for it by value. Its low bits equal those of AUDCLNT_E_NOT_INITIALIZED;
// only the prefix tells the two apart.
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = static_cast<HRESULT>(0x08890001u);
