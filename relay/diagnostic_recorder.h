#pragma once
// Diagnostic recordings: for a chosen number of seconds the capture input goes to input.wav, the
// processed stereo to output.wav, the engine's per-second statistics are collected, and at the end
// report.json holds them with the health report and the route settings of the start.
//
// One recording runs at a time, on a thread of its own. The capture thread feeds it through the
// process-wide DiagnosticTaps and never waits for it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "relay/diagnostic_taps.h"

namespace korvane::relay {

// What `diagnosticStatus` answers. result, error, elapsed and seconds keep their values after a
// recording until the next successful start.
struct DiagnosticStatus {
  bool running = false;
  double elapsed = 0;          // seconds recorded so far
  std::int32_t seconds = 120;  // planned length
  std::string result;          // the folder after a completed recording
  std::string error;           // what made the last recording fail
};

nlohmann::json toJson(const DiagnosticStatus& status);

class DiagnosticRecorder {
 public:
  explicit DiagnosticRecorder(DiagnosticTaps& taps = diagnosticTaps());
  // Ends a running recording early; its files and report are finished first.
  ~DiagnosticRecorder();
  DiagnosticRecorder(const DiagnosticRecorder&) = delete;
  DiagnosticRecorder& operator=(const DiagnosticRecorder&) = delete;

  // Starts a recording into folder (created with its parents) of seconds (clamped to 5..300) at
  // sampleRate with `channels` input channels. checks and config go into the report as given.
  // False with the error text when a recording runs or the folder cannot be created.
  bool start(const std::string& folder, double seconds, std::int32_t sampleRate,
             std::int32_t channels, nlohmann::json checks, nlohmann::json config,
             std::string& error);

  DiagnosticStatus status();

  // Appends one second's engine statistics to the running recording; nothing when none runs.
  void appendStats(const nlohmann::json& stats);

 private:
  void run();

  DiagnosticTaps& taps_;
  std::string folder_;
  std::int32_t seconds_ = 120;
  std::int32_t sampleRate_ = 48000;
  std::int32_t channels_ = 2;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<double> elapsed_{0.0};
  std::mutex lock_;  // guards stats_, checks_, config_, result_, error_ (and seconds_ for status)
  nlohmann::json stats_ = nlohmann::json::array();
  nlohmann::json checks_;
  nlohmann::json config_;
  std::string result_;
  std::string error_;
  std::thread thread_;
};

// The process-wide recorder.
DiagnosticRecorder& diagnosticRecorder();

// Where a recording goes when the caller names no folder: Documents/Korvane/Diagnostics/ and the
// local time (YYYYmmdd-HHMMSS) below USERPROFILE when it is set, else below HOME, else below ".".
std::string defaultDiagnosticFolder();

}  // namespace korvane::relay
