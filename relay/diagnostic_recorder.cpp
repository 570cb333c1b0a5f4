#include "relay/diagnostic_recorder.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "audio-common/text_convert.h"
#include "relay/wav_file.h"

namespace korvane::relay {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kCycle = std::chrono::milliseconds(50);
constexpr std::int32_t kMinSeconds = 5;
constexpr std::int32_t kMaxSeconds = 300;

std::string localTime(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

// One 32-bit float WAV file being written. Frames count only what reached the file.
struct WavWriter {
  std::FILE* file = nullptr;
  std::int32_t sampleRate = 0;
  std::int32_t channels = 0;
  std::uint64_t frames = 0;
  bool failed = false;

  bool open(const std::string& path, std::int32_t rate, std::int32_t channelCount) {
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    // Unbuffered, so that the count of frames written is the count that reached the file.
    std::setvbuf(file, nullptr, _IONBF, 0);
    sampleRate = rate;
    channels = channelCount;
    return writeHeader();
  }

  bool writeHeader() {
    std::ostringstream header;
    writeWavHeader(header, sampleRate, channels, frames);
    const std::string bytes = header.str();
    if (std::fseek(file, 0, SEEK_SET) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fseek(file, 0, SEEK_END) != 0)
      failed = true;
    return !failed;
  }

  void append(const float* samples, std::size_t count) {
    if (failed || count == 0) return;
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * sizeof(float);
    const std::size_t written = std::fwrite(samples, frameBytes, count, file);
    frames += written;
    if (written < count) failed = true;
  }

  // Final header with the frames that reached the file, the file cut after its last whole frame,
  // closed. False when anything on the way failed.
  bool close() {
    if (file == nullptr) return !failed;
    writeHeader();
    if (std::fflush(file) != 0) failed = true;
    const long long size = 44 + static_cast<long long>(frames) * channels * 4;
    if (::ftruncate(::fileno(file), static_cast<off_t>(size)) != 0) failed = true;
    if (std::fclose(file) != 0) failed = true;
    file = nullptr;
    return !failed;
  }
};

// Moves everything the ring holds into the file, in pieces of the scratch buffer's size.
void drainRing(std::vector<float>& scratch, audio::FrameRing& ring, WavWriter& file) {
  const std::size_t channels = static_cast<std::size_t>(std::max(ring.channels, 1));
  const std::size_t piece = scratch.size() / channels;
  for (;;) {
    const std::size_t frames = ring.read(scratch.data(), piece);
    if (frames == 0) return;
    file.append(scratch.data(), frames);
  }
}

bool writeTextFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

}  // namespace

json toJson(const DiagnosticStatus& status) {
  return json{{"running", status.running},
              {"elapsed", status.elapsed},
              {"seconds", status.seconds},
              {"result", platform::toValidUtf8(status.result)},
              {"error", platform::toValidUtf8(status.error)}};
}

DiagnosticRecorder::DiagnosticRecorder(DiagnosticTaps& taps) : taps_(taps) {}

DiagnosticRecorder::~DiagnosticRecorder() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool DiagnosticRecorder::start(const std::string& folder, double seconds, std::int32_t sampleRate,
                               std::int32_t channels, json checks, json config,
                               std::string& error) {
  if (running_.load()) {
    error = "a diagnostic recording is already running";
    return false;
  }
  if (thread_.joinable()) thread_.join();
  if (sampleRate < 1 || channels < 1) {
    error = "cannot record " + std::to_string(channels) + " channels at " +
            std::to_string(sampleRate) + " Hz";
    return false;
  }

  // An empty folder text names no folder (the files would land in the file-system root).
  std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!folder.empty()) {
    const std::filesystem::path path(folder);
    ec.clear();
    std::filesystem::create_directories(path, ec);
    if (!ec && !std::filesystem::is_directory(path, ec) && !ec)
      ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    error = "cannot create " + folder + ": " + ec.message();
    return false;
  }

  const std::int32_t planned = seconds >= kMaxSeconds   ? kMaxSeconds
                               : seconds >= kMinSeconds ? static_cast<std::int32_t>(seconds)
                                                        : kMinSeconds;
  folder_ = folder;
  sampleRate_ = sampleRate;
  channels_ = channels;
  taps_.channels.store(channels, std::memory_order_relaxed);
  taps_.inputRing.reset(static_cast<std::size_t>(sampleRate), channels);
  taps_.outputRing.reset(static_cast<std::size_t>(sampleRate), 2);
  {
    std::lock_guard<std::mutex> guard(lock_);
    seconds_ = planned;
    stats_ = json::array();
    checks_ = std::move(checks);
    config_ = std::move(config);
    result_.clear();
    error_.clear();
  }
  stop_.store(false);
  elapsed_.store(0.0);
  running_.store(true);
  taps_.tap.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&DiagnosticRecorder::run, this);
  } catch (const std::system_error& e) {
    taps_.tap.store(false, std::memory_order_release);
    running_.store(false);
    error = std::string("cannot start the recording thread: ") + e.what();
    return false;
  }
  return true;
}

DiagnosticStatus DiagnosticRecorder::status() {
  std::lock_guard<std::mutex> guard(lock_);
  DiagnosticStatus s;
  s.running = running_.load();
  s.elapsed = elapsed_.load();
  s.seconds = seconds_;
  s.result = result_;
  s.error = error_;
  return s;
}

void DiagnosticRecorder::appendStats(const json& stats) {
  if (!running_.load()) return;
  std::lock_guard<std::mutex> guard(lock_);
  stats_.push_back(stats);
}

void DiagnosticRecorder::run() {
  WavWriter input;
  WavWriter output;
  const bool inputOpen = input.open(folder_ + "/input.wav", sampleRate_, channels_);
  const bool outputOpen = inputOpen && output.open(folder_ + "/output.wav", sampleRate_, 2);
  if (!inputOpen || !outputOpen) {
    input.close();
    output.close();
    std::lock_guard<std::mutex> guard(lock_);
    error_ = "cannot write WAV files in " + folder_;
    taps_.tap.store(false, std::memory_order_release);
    running_.store(false);
    return;
  }

  const std::size_t pieceFrames = static_cast<std::size_t>(std::max(sampleRate_ / 10, 1));
  std::vector<float> scratch(static_cast<std::size_t>(std::max(channels_, 2)) * pieceFrames);
  std::int32_t planned;
  {
    std::lock_guard<std::mutex> guard(lock_);
    planned = seconds_;
  }
  const Clock::time_point t0 = Clock::now();
  while (!stop_.load()) {
    std::this_thread::sleep_until(Clock::now() + kCycle);
    drainRing(scratch, taps_.inputRing, input);
    drainRing(scratch, taps_.outputRing, output);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    elapsed_.store(elapsed);
    if (elapsed >= planned || input.failed || output.failed) break;
  }
  taps_.tap.store(false, std::memory_order_release);
  drainRing(scratch, taps_.inputRing, input);
  drainRing(scratch, taps_.outputRing, output);
  const bool written = input.close() & output.close();

  std::lock_guard<std::mutex> guard(lock_);
  if (!written) error_ = "cannot write WAV files in " + folder_;
  json report{{"recorded", localTime("%Y-%m-%d %H:%M:%S")},
              {"seconds", elapsed_.load()},
              {"sampleRate", sampleRate_},
              {"inputChannels", channels_},
              {"inputFrames", input.frames},
              {"outputFrames", output.frames},
              {"config", config_},
              {"checks", checks_},
              {"stats", stats_},
              {"aborted", !error_.empty()},
              {"abortReason", platform::toValidUtf8(error_)}};
  const std::string text = report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (!writeTextFile(folder_ + "/report.json", text) && error_.empty())
    error_ = "cannot write report.json in " + folder_;
  if (error_.empty()) result_ = folder_;
  running_.store(false);
}

DiagnosticRecorder& diagnosticRecorder() {
  static DiagnosticRecorder recorder;
  return recorder;
}

void appendStats(const json& stats) { diagnosticRecorder().appendStats(stats); }

std::string defaultDiagnosticFolder() {
  std::string base = ".";
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0')
    base = profile;
  else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    base = home;
  return base + "/Documents/Korvane/Diagnostics/" + localTime("%Y%m%d-%H%M%S");
}

}  // namespace korvane::relay
