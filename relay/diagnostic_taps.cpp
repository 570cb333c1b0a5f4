#include "relay/diagnostic_taps.h"

DiagnosticTaps& diagnosticTaps() {
  static DiagnosticTaps taps;
  return taps;
}
