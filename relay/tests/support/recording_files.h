#pragma once
// Test helper: the sound files of a diagnostic recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "relay/wav_file.h"

namespace korvane::relay {

// Reads input.wav and output.wav from the recording's folder; a failed test when either cannot be
// read (call it under ASSERT_NO_FATAL_FAILURE).
inline void readRecording(const std::filesystem::path& folder, WavData& input, WavData& output) {
  std::string error;
  ASSERT_TRUE(readWav((folder / "input.wav").string(), input, &error)) << error;
  ASSERT_TRUE(readWav((folder / "output.wav").string(), output, &error)) << error;
}

}  // namespace korvane::relay
