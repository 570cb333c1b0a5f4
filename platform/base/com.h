#pragma once
// COM apartments do not exist here: initialising succeeds and uninitialising does nothing.
#include "platform/base/win_types.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();
