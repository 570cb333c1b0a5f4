/*
 * Runs DiagnosticRecorder in process, with a Feeder thread in place of real audio. While a
 * recording holds the tap open, the Feeder writes numbered frames into the rings of the
 * DiagnosticTaps, and the recorder turns them into input.wav, output.wav and report.json. The
 * tests then read the files back and compare numbers, frame counts and status. Recorders made
 * without an argument share the taps of diagnosticTaps(), so just one of them may record at a
 * time, and a test must leave the tap closed.
 */
#include "relay/diagnostic_recorder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/tests/support/temp_dir.h"
#include "relay/tests/support/recording_files.h"
#include "relay/wav_file.h"

namespace korvane::relay {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Stands in for the capture thread: while the tap is set, it writes real-time input and output
// frames into the rings, with sample values that number each frame so that the files show any
// lost, repeated or reordered piece.
class Feeder {
 public:
  Feeder(DiagnosticTaps& taps, int rate, int inputChannels)
      : taps_(taps), rate_(rate), channels_(inputChannels) {
    // Started in the body, after all members are initialized, because the loop uses them at once.
    thread_ = std::thread([this] { loop(); });
  }
  // The loop must have ended before the members go away, so the taps have to outlive this object.
  ~Feeder() {
    quit_ = true;
    thread_.join();
  }
  static float value(std::uint64_t frame, int channel) {
    // Frame 4097, channel 3 gives 1 * 8 + 3 = 11. Up to eight channels get distinct values, and
    // the largest, 4095 * 8 + 7 = 32767, is a whole number that a float holds exactly, so the
    // files can be compared without a tolerance. The numbers start over after 4096 frames.
    return static_cast<float>((frame % 4096) * 8 + channel);
  }

  // These count the frames the rings took, not those offered, and can be read from the test's
  // thread while the loop runs.
  std::uint64_t inputAccepted() const { return inputAccepted_; }
  std::uint64_t outputAccepted() const { return outputAccepted_; }
  static constexpr int kChunk = 240;

 private:
  void loop() {
    std::vector<float> in(static_cast<std::size_t>(kChunk * channels_));
    std::vector<float> out(static_cast<std::size_t>(kChunk * 2));
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t produced = 0;
    while (!quit_) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Catches up with the clock, since a sleep may last longer than asked: after 12 ms at 48000
      // Hz, 576 frames are due, which makes two pieces of 240 and leaves the rest for later.
      while (produced + kChunk <= static_cast<std::uint64_t>(elapsed * rate_)) {
        if (taps_.tap.load(std::memory_order_acquire)) {
          // Numbers go on from the accepted count. If a full ring takes 100 of 240 frames, the
          // next piece starts at number 100, so the files still hold an unbroken sequence.
          for (int i = 0; i < kChunk; ++i) {
            for (int c = 0; c < channels_; ++c)
              in[static_cast<std::size_t>(i * channels_ + c)] = value(inputAccepted_ + i, c);
            for (int c = 0; c < 2; ++c)
              out[static_cast<std::size_t>(i * 2 + c)] = value(outputAccepted_ + i, c);
          }
          // Input goes in only while the recording has this feeder's channel count, since frames
          // of another width would mix up the interleaved samples. The output is always stereo.
          if (taps_.channels.load() == channels_)
            inputAccepted_ += taps_.inputRing.write(in.data(), kChunk);
          outputAccepted_ += taps_.outputRing.write(out.data(), kChunk);
        }
        // Counted with the tap closed too, so time that passed before a recording doesn't arrive
        // as a burst when it starts.
        produced += kChunk;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  DiagnosticTaps& taps_;
  int rate_;
  int channels_;
  std::atomic<bool> quit_{false};
  std::atomic<std::uint64_t> inputAccepted_{0};
  std::atomic<std::uint64_t> outputAccepted_{0};
  std::thread thread_;
};

json readJson(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The frame count in the data chunk size of a 44-byte float header.
std::uint64_t headerFrames(const fs::path& path, int channels) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[44] = {};
  in.read(reinterpret_cast<char*>(h), 44);
  // Little-endian size in the last four header bytes. The top byte is widened first because
  // shifting it as an int could overflow. With two channels a frame takes 8 bytes, so 800 bytes
  // are 100 frames. A file that can't be read leaves zeros and gives 0 frames.
  const std::uint32_t data =
      h[40] | (h[41] << 8) | (h[42] << 16) | (static_cast<std::uint32_t>(h[43]) << 24);
  return data / (4u * static_cast<unsigned>(channels));
}

// Expects the numbering to start at 0, so the recording must be the first one its Feeder has
// served.
void expectNumberedFrames(const WavData& wav) {
  for (std::size_t f = 0; f < wav.frames(); ++f)
    for (int c = 0; c < wav.channels; ++c)
      if (wav.samples[f * wav.channels + c] != Feeder::value(f, c)) {
        ADD_FAILURE() << "frame " << f << " channel " << c << " holds "
                      << wav.samples[f * wav.channels + c];
        // One lost frame shifts everything after it, so stopping at the first mismatch avoids a
        // flood of failures.
        return;
      }
}

json someConfig() {
  return json{
      {"capture", ""}, {"loopback", "Speakers"}, {"output", "Headphones"}, {"shared", false},
      {"block", 32},   {"targetMs", 2.5},        {"safe", false}};
}

// Has no time limit of its own: it relies on the recording to end by its length or by an error.
void waitUntilIdle(DiagnosticRecorder& recorder) {
  while (recorder.status().running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(DiagnosticRecorder, StatusBeforeAnyRecording) {
  DiagnosticRecorder recorder;
  EXPECT_EQ(
      toJson(recorder.status()),
      json(
          {{"running", false}, {"elapsed", 0.0}, {"seconds", 120}, {"result", ""}, {"error", ""}}));
}

TEST(DiagnosticRecorder, FiveSecondRecordingKeepsEveryFrameAndWritesTheReport) {
  TempDir dir;
  const fs::path folder = dir.path() / "a" / "b";  // parents are created
  DiagnosticRecorder recorder;
  std::string error;
  const json checks = {{"devices", json::array()}, {"issues", json::array()}, {"avCapture", false}};
  // Beside it, on taps of its own, a recording whose report.json cannot be written.
  const fs::path blocked = dir.path() / "blocked";
  // A folder with the report's name lets the WAV files be written but makes opening the report
  // fail.
  fs::create_directories(blocked / "report.json");
  // Declared before the recorder that uses them, so they are destroyed after it. No Feeder writes
  // to them, so this recording gets no frames.
  DiagnosticTaps otherTaps;
  DiagnosticRecorder unlucky(otherTaps);
  ASSERT_TRUE(unlucky.start(blocked.string(), 5, 48000, 2, json::object(), json::object(), error))
      << error;
  {
    Feeder feeder(diagnosticTaps(), 48000, 6);
    ASSERT_TRUE(recorder.start(folder.string(), 5, 48000, 6, checks, someConfig(), error)) << error;
    EXPECT_TRUE(recorder.status().running);
    // The second start fails without disturbing the first recording, whose files are checked in
    // full below.
    EXPECT_FALSE(recorder.start(folder.string(), 5, 48000, 6, checks, someConfig(), error));
    EXPECT_EQ(error, "a diagnostic recording is already running");
    int appended = 0;
    // Adds an entry about once a second, the first right after the start, which is why the
    // report's stats begin with number 0.
    while (recorder.status().running) {
      recorder.appendStats(json{{"second", appended++}});
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    recorder.appendStats(json{{"second", "after"}});  // not collected once the recording ended

    WavData input, output;
    ASSERT_NO_FATAL_FAILURE(readRecording(folder, input, output));
    EXPECT_EQ(input.sampleRate, 48000);
    EXPECT_EQ(input.channels, 6);
    EXPECT_EQ(output.sampleRate, 48000);
    EXPECT_EQ(output.channels, 2);
    // Everything the rings took until the tap closed reached the files, in order; at most the
    // feeder's last piece can arrive after the final drain.
    EXPECT_LE(input.frames(), feeder.inputAccepted());
    EXPECT_GE(input.frames() + Feeder::kChunk, feeder.inputAccepted());
    EXPECT_LE(output.frames(), feeder.outputAccepted());
    EXPECT_GE(output.frames() + Feeder::kChunk, feeder.outputAccepted());
    // One second less than asked leaves room for a slow start on a busy machine.
    EXPECT_GT(input.frames(), 4u * 48000);
    expectNumberedFrames(input);
    expectNumberedFrames(output);
    EXPECT_EQ(headerFrames(folder / "input.wav", 6), input.frames());
    // Six channels of 4 bytes make 24 bytes a frame, behind a header of 44.
    EXPECT_EQ(fs::file_size(folder / "input.wav"),
              44 + input.frames() * 24);  // the plain float header

    const json report = readJson(folder / "report.json");
    EXPECT_EQ(report["inputFrames"], input.frames());
    EXPECT_EQ(report["outputFrames"], output.frames());
    EXPECT_EQ(report["sampleRate"], 48000);
    EXPECT_EQ(report["inputChannels"], 6);
    EXPECT_GE(report["seconds"].get<double>(), 5.0);
    EXPECT_EQ(report["config"], someConfig());
    EXPECT_EQ(report["checks"], checks);
    EXPECT_EQ(report["aborted"], false);
    EXPECT_EQ(report["abortReason"], "");
    ASSERT_TRUE(report["stats"].is_array());
    EXPECT_GE(report["stats"].size(), 4u);
    EXPECT_EQ(report["stats"][0], json({{"second", 0}}));
    for (const json& s : report["stats"]) EXPECT_NE(s["second"], "after");
    EXPECT_EQ(report["recorded"].get<std::string>().size(), 19u);  // YYYY-mm-dd HH:MM:SS
    // nlohmann::json keeps its keys sorted, so the list is alphabetical and any added or missing
    // key shows.
    std::vector<std::string> keys;
    for (const auto& item : report.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"abortReason", "aborted", "checks", "config",
                                              "inputChannels", "inputFrames", "outputFrames",
                                              "recorded", "sampleRate", "seconds", "stats"}));
  }
  const DiagnosticStatus done = recorder.status();
  EXPECT_FALSE(done.running);
  EXPECT_EQ(done.result, folder.string());
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(done.seconds, 5);
  EXPECT_GE(done.elapsed, 5.0);

  // It ran beside the first recording, so little or no waiting is left.
  waitUntilIdle(unlucky);
  const DiagnosticStatus failed = unlucky.status();
  EXPECT_EQ(failed.error, "cannot write report.json in " + blocked.string());
  EXPECT_EQ(failed.result, "");
  // Failing to write the report must not cost the audio: the WAV file is still complete and
  // readable.
  WavData complete;
  EXPECT_TRUE(readWav((blocked / "output.wav").string(), complete, &error)) << error;

  // A new recording clears the old result; the seconds are clamped.
  ASSERT_TRUE(recorder.start((dir.path() / "second").string(), 1000, 48000, 2, json::object(),
                             json::object(), error));
  DiagnosticStatus again = recorder.status();
  EXPECT_TRUE(again.running);
  EXPECT_EQ(again.result, "");
  // From 1000 down to the upper limit. This recording is still running when the test ends, so the
  // recorder's destructor has to stop it; the folder, declared first, is removed last.
  EXPECT_EQ(again.seconds, 300);
}

TEST(DiagnosticRecorder, ShortLengthsRecordFiveSeconds) {
  TempDir dir;
  // Zero, negative and slightly short lengths are raised to the lower limit of 5. Each recorder is
  // destroyed at the end of its pass, which ends its recording early and frees the shared taps for
  // the next one.
  for (double seconds : {0.0, -3.0, 4.9}) {
    DiagnosticRecorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.start(dir.path().string(), seconds, 48000, 2, json::object(),
                               json::object(), error));
    EXPECT_EQ(recorder.status().seconds, 5) << seconds;
  }
}

TEST(DiagnosticRecorder, ShutdownDuringARecordingFinishesItsFilesAndReport) {
  TempDir dir;
  const fs::path folder = dir.path() / "rec";
  {
    // Declared before the recorder and so destroyed after it: frames keep coming while the
    // recorder's destructor finishes the files.
    Feeder feeder(diagnosticTaps(), 48000, 2);
    DiagnosticRecorder recorder;
    std::string error;
    ASSERT_TRUE(
        recorder.start(folder.string(), 300, 48000, 2, json::object(), someConfig(), error));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }  // the recorder goes first, as at process exit
  WavData input, output;
  ASSERT_NO_FATAL_FAILURE(readRecording(folder, input, output));
  EXPECT_GT(input.frames(), 0u);
  expectNumberedFrames(input);
  expectNumberedFrames(output);
  // The taps outlive the recorder, so an open tap would let later feeders write into rings that
  // nobody drains.
  EXPECT_FALSE(diagnosticTaps().tap.load());
  const json report = readJson(folder / "report.json");
  EXPECT_LT(report["seconds"].get<double>(), 300.0);
  EXPECT_EQ(report["inputFrames"], input.frames());
  EXPECT_EQ(report["aborted"], false);
}

TEST(DiagnosticRecorder, RefusesAFolderItCannotCreate) {
  TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  struct Case {
    std::string folder;
    std::string error;
  };
  const std::string under = (dir.path() / "plain-file" / "rec").string();
  // Both cases fail inside start itself, which returns false with the system's reason, and no
  // recording begins.
  for (const Case& c : {Case{under, "cannot create " + under + ": Not a directory"},
                        Case{"", "cannot create : No such file or directory"}}) {
    DiagnosticRecorder recorder;
    std::string error;
    EXPECT_FALSE(recorder.start(c.folder, 5, 48000, 2, json::object(), json::object(), error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(recorder.status().running);
  }
}

TEST(DiagnosticRecorder, WavFilesThatCannotBeOpenedFailTheRecordingWithoutAReport) {
  TempDir dir;
  fs::create_directories(dir.path() / "output.wav");  // a folder where the file should go
  DiagnosticRecorder recorder;
  std::string error;
  // The folder exists, so start succeeds; the WAV files are opened afterwards and their failure
  // shows only in the status.
  ASSERT_TRUE(
      recorder.start(dir.path().string(), 5, 48000, 2, json::object(), json::object(), error));
  waitUntilIdle(recorder);
  const DiagnosticStatus s = recorder.status();
  EXPECT_EQ(s.error, "cannot write WAV files in " + dir.path().string());
  EXPECT_EQ(s.result, "");
  EXPECT_FALSE(fs::exists(dir.path() / "report.json"));
  EXPECT_FALSE(diagnosticTaps().tap.load());
}

// A file-size limit makes the WAV writes fail part-way: the recording ends as a failure, the
// headers count only what reached the files, and the report says why it was aborted.
TEST(DiagnosticRecorder, AWriteErrorAbortsTheRecordingAndTheHeadersCountWhatWasWritten) {
  TempDir dir;
  const fs::path folder = dir.path();
  // The size limit holds for a whole process and its hard part can't be raised again without
  // privileges, so the recording runs in a child and the test process keeps its own limits.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends a process that writes past the limit. Ignored, it lets the write
    // fail with an error that the recorder can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // At 8 bytes a frame behind the 44-byte header, (100000 - 44) / 8 leaves room for 12494 whole
    // frames, about 0.26 s, so the writes fail early in the 5 s.
    rlimit limit{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The lambda's scope ends the recorder and then the feeder before _exit, which runs no
    // destructors. The code tells the parent what went wrong: 2 for a refused start, 3 for a wrong
    // status.
    const int code = [&] {
      Feeder feeder(diagnosticTaps(), 48000, 2);
      DiagnosticRecorder recorder;
      std::string error;
      if (!recorder.start(folder.string(), 5, 48000, 2, json::object(), json::object(), error))
        return 2;
      waitUntilIdle(recorder);
      const DiagnosticStatus s = recorder.status();
      return s.error == "cannot write WAV files in " + folder.string() && s.result.empty() ? 0 : 3;
    }();
    // Leaves without the exit handlers and buffered output copied from the test process, which
    // would otherwise run or print twice.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  for (const char* name : {"input.wav", "output.wav"}) {
    const fs::path path = folder / name;
    const std::uint64_t frames = headerFrames(path, 2);
    // The size must match the header exactly, so no part of a frame may remain behind the last
    // whole one.
    EXPECT_EQ(fs::file_size(path), 44 + frames * 8) << name;
    EXPECT_LE(fs::file_size(path), 100000u) << name;
    WavData wav;
    std::string error;
    ASSERT_TRUE(readWav(path.string(), wav, &error)) << error;
    expectNumberedFrames(wav);
  }
  // Unlike files that could not be opened, an abort part-way still writes a report, with the same
  // text as the status error.
  const json report = readJson(folder / "report.json");
  EXPECT_EQ(report["aborted"], true);
  EXPECT_EQ(report["abortReason"], "cannot write WAV files in " + folder.string());
  EXPECT_EQ(report["outputFrames"], headerFrames(folder / "output.wav", 2));
  EXPECT_LT(report["seconds"].get<double>(), 5.0);
}

TEST(DiagnosticRecorder, DefaultFolderIsBelowTheProfileOrHome) {
  const char* oldProfile = std::getenv("USERPROFILE");
  const char* oldHome = std::getenv("HOME");
  // Copied at once, because later setenv calls may invalidate what getenv returned. The old
  // pointers are used afterwards only to tell a variable that was unset from an empty one.
  const std::string keepProfile = oldProfile ? oldProfile : "";
  const std::string keepHome = oldHome ? oldHome : "";
  struct Case {
    const char* profile;
    const char* home;
    std::string prefix;
  };
  for (const Case& c : {Case{"/p", "/h", "/p/Documents/Korvane/Diagnostics/"},
                        Case{nullptr, "/h", "/h/Documents/Korvane/Diagnostics/"},
                        Case{nullptr, nullptr, "./Documents/Korvane/Diagnostics/"}}) {
    if (c.profile)
      setenv("USERPROFILE", c.profile, 1);
    else
      unsetenv("USERPROFILE");
    if (c.home)
      setenv("HOME", c.home, 1);
    else
      unsetenv("HOME");
    // The profile wins over the home folder, and with neither set the path starts at the current
    // folder.
    const std::string folder = defaultDiagnosticFolder();
    ASSERT_EQ(folder.substr(0, c.prefix.size()), c.prefix);
    const std::string stamp = folder.substr(c.prefix.size());
    // Eight digits of date, a hyphen at index 8 and six digits of time make 15.
    ASSERT_EQ(stamp.size(), 15u) << stamp;  // YYYYmmdd-HHMMSS
    EXPECT_EQ(stamp[8], '-');
  }
  if (oldProfile)
    setenv("USERPROFILE", keepProfile.c_str(), 1);
  else
    unsetenv("USERPROFILE");
  if (oldHome)
    setenv("HOME", keepHome.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace

}  // namespace korvane::relay
