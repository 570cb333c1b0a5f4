// scripts/install into a fresh folder beside files of other programs, the installed programs
// finding what they need from the prefix, and `korvane --uninstall` taking back exactly what was
// installed through the uninstall entry it wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/backend/lib/child_process.h"
#include "platform/tests/support/file_text.h"
#include "support/test_folders.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Every entry below `root`: its path, kind and (for files) size and a hash of the content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "folder";
    } else {
      std::string text = fileText(e.path().string());
      out[rel] = "file " + std::to_string(text.size()) + " " +
                 std::to_string(std::hash<std::string>{}(text));
    }
  }
  return out;
}

struct ToolRun {
  int code = -1;
  std::string out, err;
};

ToolRun run(const std::string& program, const std::vector<std::string>& args) {
  Outcome<CapturedRun> r = runCaptured(program, args, 120s);
  if (!r.ok()) return {-1, "", r.error()};
  int s = r.value().waitStatus;
  return {WIFEXITED(s) ? WEXITSTATUS(s) : -1, r.value().out, r.value().err};
}

ToolRun install(const std::string& prefix) {
  return run("/bin/bash", {std::string(KORVANE_SOURCE_DIR) + "/scripts/install", "--build-dir",
                           KORVANE_BUILD_DIR, prefix});
}

const std::string kEntry = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A second of stereo silence at 48 kHz, 16 bits.
void writeSilence(const std::string& path) {
  const std::uint32_t frames = 48000, bytes = frames * 4;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&f](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&f](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f << "RIFF";
  u32(36 + bytes);
  f << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  f << "data";
  u32(bytes);
  std::string zeros(bytes, '\0');
  f.write(zeros.data(), zeros.size());
}

}  // namespace

TEST(Install, UninstallRemovesExactlyTheInstalledFilesAndLeavesOthersAlone) {
  TempConfigHome config;
  TempFolder top;
  const fs::path prefix = top / "prefix";
  // Files of other programs in the folders that the install writes to.
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "applications");
  writeFile((prefix / "bin" / "other-tool").string(), "#!/bin/sh\n");
  writeFile((prefix / "share" / "applications" / "other.desktop").string(), "[Desktop Entry]\n");
  const std::map<std::string, std::string> before = tree(prefix);

  ToolRun installed = install(prefix.string());
  ASSERT_EQ(installed.code, 0) << installed.err;
  std::map<std::string, std::string> after = tree(prefix);
  for (const char* p :
       {"bin/korvane", "lib/korvane/ovx_razoverez", "lib/korvane/manifest",
        "share/applications/korvane.desktop", "share/icons/hicolor/128x128/apps/korvane.png",
        "share/korvane/hrir/sadie-d2-kemar/FL.wav"}) {
    EXPECT_EQ(after.count(p), 1u) << p;
  }
  EXPECT_EQ(after["bin/korvane"], "link ../lib/korvane/korvane");
  EXPECT_NE(fileText(prefix / "share" / "applications" / "korvane.desktop")
                .find("Exec=\"" + (prefix / "bin" / "korvane").string() + "\"\n"),
            std::string::npos);
  // The manifest names every entry the install added, and nothing that was there before.
  std::string manifest = fileText((prefix / "lib" / "korvane" / "manifest").string());
  for (const auto& [path, kind] : after) {
    if (before.count(path) != 0) {
      EXPECT_EQ(manifest.find(" " + (prefix / path).string() + "\n"), std::string::npos) << path;
    } else if (path != "lib/korvane/manifest") {
      EXPECT_NE(manifest.find(" " + (prefix / path).string() + "\n"), std::string::npos) << path;
    }
  }
  ToolRun entry = run(std::string(KORVANE_BUILD_DIR) + "/app/backend/reg", {"query", kEntry, "/s"});
  EXPECT_NE(entry.out.find("    UninstallString    REG_SZ    \"" +
                           (prefix / "lib" / "korvane" / "uninstall").string() + "\"\n"),
            std::string::npos)
      << entry.out;

  // The installed relay finds its HRIR set in the prefix (a set not found is said on stderr).
  writeSilence(top / "in.wav");
  ToolRun render =
      run((prefix / "bin" / "ovx_relay").string(), {"--offline", top / "in.wav", top / "out.wav"});
  EXPECT_EQ(render.code, 0) << render.err;
  EXPECT_EQ(render.err.find("not found"), std::string::npos) << render.err;
  EXPECT_TRUE(fs::exists(top / "out.wav"));

  // A second install over the first is refused and changes nothing.
  EXPECT_NE(install(prefix.string()).code, 0);
  EXPECT_EQ(tree(prefix), after);

  ToolRun uninstall = run((prefix / "bin" / "korvane").string(), {"--uninstall"});
  EXPECT_EQ(uninstall.code, 0) << uninstall.err;
  // The uninstaller runs on its own after korvane has ended.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(prefix / "lib") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tree(prefix), before);
  EXPECT_NE(run(std::string(KORVANE_BUILD_DIR) + "/app/backend/reg", {"query", kEntry, "/s"}).code,
            0);
}

TEST(Install, AnInstallThatMeetsAForeignFileLeavesNothingBehind) {
  TempConfigHome config;
  TempFolder top;
  const fs::path prefix = top / "prefix";
  fs::create_directories(prefix / "share" / "applications");
  // Another program's file where the desktop entry would go: found only at the end.
  writeFile((prefix / "share" / "applications" / "korvane.desktop").string(), "theirs\n");
  const std::map<std::string, std::string> before = tree(prefix);
  ToolRun refused = install(prefix.string());
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("korvane.desktop exists already"), std::string::npos) << refused.err;
  EXPECT_EQ(tree(prefix), before);
  EXPECT_NE(run(std::string(KORVANE_BUILD_DIR) + "/app/backend/reg", {"query", kEntry, "/s"}).code,
            0);
}
