#pragma once
// Test helper: the sound files of a diagnostic recording.
#include <filesystem>

#include "relay/wav_file.h"

// Reads input.wav and output.wav from the recording's folder; a failed test when either cannot be
// read (call it under ASSERT_NO_FATAL_FAILURE).
void readRecording(const std::filesystem::path& folder, WavData& input, WavData& output);
