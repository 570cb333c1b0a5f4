#pragma once
// Test helper: a file's whole content.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The bytes of the file; empty when it is missing or cannot be read.
inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
