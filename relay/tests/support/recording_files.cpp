/*
 * Loads the two WAV files of a recording folder, input first; a failure there leaves output
 * unread.
 */
#include "relay/tests/support/recording_files.h"

#include <gtest/gtest.h>

#include <string>

void readRecording(const std::filesystem::path& folder, WavData& input, WavData& output) {
    std::string error;
    ASSERT_TRUE(readWav((folder / "input.wav").string(), input, &error)) << error;
    ASSERT_TRUE(readWav((folder / "output.wav").string(), output, &error)) << error;
}
