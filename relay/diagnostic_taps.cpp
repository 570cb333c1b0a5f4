#include "relay/diagnostic_taps.h"

DiagnosticTaps& diagnosticTaps() {
    static DiagnosticTaps taps;
    return taps;
}

void appendStats(const nlohmann::json&) {
    // No recording collects statistics in this build.
}
