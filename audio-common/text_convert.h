#pragma once
// The programs' UTF-8 <-> wide text conversions (toWide, toUtf8, toValidUtf8) live with the
// platform layer, which needs them for device names too.
#include "platform/base/text_convert.h"
