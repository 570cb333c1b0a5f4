#pragma once
// Test helpers: temporary folders and HRIR set folders written as WAV files.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

struct EarPair {
    std::vector<float> left, right;
};

// A response of `length` samples with `value` at `at` and zeros elsewhere.
std::vector<float> impulse(std::size_t length, std::size_t at = 0, float value = 1.0f);

// Writes FL.wav .. SR.wav (LFE.wav only when withLfe) into folder at rate.
void writeHrirFolder(const std::filesystem::path& folder, const std::array<EarPair, 8>& pairs,
                     int rate = 48000, bool withLfe = true);
