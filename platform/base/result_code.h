#pragma once
#include <string>

#include "platform/base/win_types.h"

// The result code as exactly 8 upper-case hex digits ("80004005"), whatever the width of long.
std::string resultCodeHex(HRESULT hr);
