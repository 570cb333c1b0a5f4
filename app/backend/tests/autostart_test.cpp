// Start with the desktop, against the registry tool built by the project, in a temporary
// configuration folder.
#include "app/backend/lib/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/tests/support/file_text.h"
#include "support/test_folders.h"

using namespace korvane;
using namespace korvane::testing;

namespace {

class AutostartTest : public ::testing::Test {
 protected:
  std::string entryFile() const { return config_ / "autostart/Korvane.desktop"; }
  std::string add(const std::string& key, const std::string& name, const std::string& type,
                  const std::string& data) {
    return run_reg({"add", key, "/v", name, "/t", type, "/d", data, "/f"}, reg_);
  }

  TempConfigHome config_;
  TempFolder programs_;
  std::string reg_ = builtRegTool();
};

}  // namespace

TEST_F(AutostartTest, OnFromAFolderWithBlanksWritesTheDesktopEntry) {
  const std::string exe = programs_ / "Korvane App/korvane";
  Outcome<bool> on = set_autostart(true, reg_, exe);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(on.value());
  EXPECT_TRUE(autostart_enabled(reg_));
  EXPECT_EQ(reg_query_value(kRunKey, kAutostartValue, reg_), "\"" + exe + "\" --minimized");
  EXPECT_EQ(fileText(entryFile()),
            "[Desktop Entry]\nType=Application\nName=Korvane\nExec=\"" + exe +
                "\" --minimized\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");

  // Switching on again overwrites the value that points elsewhere.
  ASSERT_TRUE(set_autostart(true, reg_, "/opt/other/korvane").ok());
  EXPECT_EQ(reg_query_value(kRunKey, kAutostartValue, reg_), "\"/opt/other/korvane\" --minimized");
}

TEST_F(AutostartTest, OffRemovesTheEntryAndOffAgainAnswersFalse) {
  ASSERT_TRUE(set_autostart(true, reg_, "/opt/korvane/korvane").ok());
  Outcome<bool> off = set_autostart(false, reg_);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off.value());
  EXPECT_FALSE(std::filesystem::exists(entryFile()));
  EXPECT_FALSE(autostart_enabled(reg_));

  Outcome<bool> again = set_autostart(false, reg_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again.value());
}

TEST_F(AutostartTest, ARefusedAddAnswersTheToolsErrorLineTrimmed) {
  // The autostart folder's place is taken by a file, so the entry cannot be written.
  writeFile(config_ / "autostart", "not a folder");
  Outcome<bool> on = set_autostart(true, reg_, "/opt/korvane/korvane");
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().rfind("ERROR: ", 0), 0u) << on.error();
  EXPECT_NE(on.error().back(), '\n');
  EXPECT_FALSE(autostart_enabled(reg_));
}

TEST_F(AutostartTest, ToolsThatFailOrCannotStart) {
  // An add that succeeds but cannot be read back answers false.
  const std::string forgetful = programs_ / "forgetful-reg";
  writeScript(forgetful, "[ \"$1\" = add ] && exit 0\nexit 1\n");
  Outcome<bool> on = set_autostart(true, forgetful, "/opt/korvane/korvane");
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_FALSE(on.value());

  // A delete that fails while the value stays: the tool's standard error, trimmed.
  const std::string stubborn = programs_ / "stubborn-reg";
  writeScript(stubborn,
              "[ \"$1\" = query ] && exit 0\necho '  ERROR: Access is denied.  ' >&2\nexit 1\n");
  Outcome<bool> off = set_autostart(false, stubborn);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "ERROR: Access is denied.");

  const std::string missing = programs_ / "no-such-reg";
  EXPECT_FALSE(autostart_enabled(missing));
  Outcome<bool> set = set_autostart(true, missing, "/opt/korvane/korvane");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(run_reg({"query", kRunKey}, missing), "");
  EXPECT_EQ(reg_query_value(kRunKey, kAutostartValue, missing), std::nullopt);
}

TEST_F(AutostartTest, QueryValueReadsTheValueLine) {
  const std::string key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{X}";
  add(key, "UninstallString", "REG_SZ", "\"/opt/korvane/uninstall\" /S");
  add(key, "InstallLocation", "REG_EXPAND_SZ", "%ProgramFiles%\\Korvane");
  add(key, "EstimatedSize", "REG_DWORD", "1234");
  add(key, "Blank", "REG_SZ", "");
  struct Case {
    const char* name;
    std::optional<std::string> expect;
  } cases[] = {
      {"UninstallString", "\"/opt/korvane/uninstall\" /S"},
      {"InstallLocation", "%ProgramFiles%\\Korvane"},
      {"EstimatedSize", std::nullopt},
      {"Blank", ""},
      {"Missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reg_query_value(key, c.name, reg_), c.expect) << c.name;
}

TEST_F(AutostartTest, QueryValueParsesTheToolsLayout) {
  // The layout of the system tool, fed through a fake that prints it.
  struct Case {
    const char* output;
    std::optional<std::string> expect;
  } cases[] = {
      {"\n    UninstallString    REG_SZ    \"C:\\x\\unins.exe\" /S\n\n", "\"C:\\x\\unins.exe\" /S"},
      {"\r\nHKEY_X\r\n    UninstallString    REG_EXPAND_SZ    %A%\\b\r\n", "%A%\\b"},
      {"    UninstallString    REG_DWORD    0x1\n", std::nullopt},
      {"    UninstallString    REG_\n", std::nullopt},
      {"    DisplayName    REG_SZ    Korvane\n", std::nullopt},
      {"", std::nullopt},
  };
  const std::string fake = programs_ / "printing-reg";
  const std::string output = programs_ / "output.txt";
  writeScript(fake, "cat '" + output + "'\n");
  for (const Case& c : cases) {
    writeFile(output, c.output);
    EXPECT_EQ(reg_query_value("HKLM\\K", "UninstallString", fake), c.expect) << c.output;
  }
}
