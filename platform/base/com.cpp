#include "platform/base/com.h"

HRESULT CoInitializeEx(void* /*reserved*/, DWORD /*coInit*/) { return S_OK; }

void CoUninitialize() {}
