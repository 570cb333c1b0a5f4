#pragma once
#include <string>

#include "platform/base/win_types.h"

namespace korvane::platform {

// The result code as exactly 8 upper-case hex digits ("80004005"), whatever the width of long.
std::string resultCodeHex(HRESULT hr);

}  // namespace korvane::platform
