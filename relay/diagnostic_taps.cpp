#include "relay/diagnostic_taps.h"

namespace korvane::relay {

DiagnosticTaps& diagnosticTaps() {
  static DiagnosticTaps taps;
  return taps;
}

}  // namespace korvane::relay
