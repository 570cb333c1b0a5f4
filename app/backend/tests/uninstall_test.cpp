// Uninstall against the registry tool built by the project, in a temporary configuration folder,
// with fake uninstallers that record how they were started.
#include "app/backend/lib/uninstall.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/backend/lib/child_process.h"
#include "app/backend/lib/fake_shell.h"
#include "platform/tests/support/outcome_text.h"
#include "support/test_folders.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// A fixed code, used as the key's name and as data in the entries. Only the last test, which runs
// the real program, needs the build's own code.
const std::string kCode = "{11111111-2222-3333-4444-555555555555}";

// Entries are written with the same registry tool that the code under test is given in tools_, and
// the installer tool is replaced by a fake. Tests that pass tools_ therefore reach no real
// msiexec.
class UninstallTest : public ::testing::Test {
 protected:
  UninstallTest() {
    tools_.regExe = builtRegTool();
    tools_.productCode = kCode;
    tools_.msiexecExe = fakes_ / "msiexec";
    fake("msiexec");
    // The space in this name shows whether the quoted path is taken as one piece.
    fake("unins 000");
    fake("other-unins");
  }
  // A fake uninstaller that writes its name and arguments, one a line, to NAME.log.
  void fake(const std::string& name) {
    // The redirection covers the whole loop, so the log is created even when there are no
    // arguments. An empty log means "started with none", a missing log "not started". $0 is the
    // script's own path, which puts the log beside it.
    writeScript(fakes_ / name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.log\"\n");
  }
  // The arguments a fake was started with; none when it did not run.
  std::optional<std::vector<std::string>> startedWith(const std::string& name) {
    std::string log = fakes_ / (name + ".log");
    // The uninstaller runs on its own after the call under test has returned, so its log is
    // awaited for about 5 s at the least.
    for (int i = 0; i < 1000 && !std::filesystem::exists(log); ++i)
      std::this_thread::sleep_for(5ms);
    if (!std::filesystem::exists(log)) return std::nullopt;
    std::this_thread::sleep_for(20ms);  // the fake may still be writing
    std::vector<std::string> args;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) args.push_back(l);
    return args;
  }
  // Looks once, without waiting. To show that nothing ran, a test must first sleep long enough for
  // a wrongly started fake to create its log.
  bool ran(const std::string& name) { return std::filesystem::exists(fakes_ / (name + ".log")); }
  // An uninstall entry. The search finds entries by their data, so each entry that should be
  // found by the product code holds it in a value (here "ProductCode").
  void entry(const std::string& root, const std::string& key,
             std::vector<std::pair<std::string, std::string>> values) {
    // One call of the tool for each value, all under the same key. The /f switch keeps the tool
    // from asking before it overwrites a value.
    for (const auto& [name, data] : values) {
      run_reg({"add", root + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + key,
               "/v", name, "/t", "REG_SZ", "/d", data, "/f"},
              tools_.regExe);
    }
  }
  std::string quoted(const std::string& name) { return "\"" + (fakes_ / name) + "\""; }

  TempConfigHome config_;
  TempFolder fakes_;
  UninstallTools tools_;
};

}  // namespace

TEST_F(UninstallTest, FindsKeysWhoseDataHoldTheText) {
  entry("HKLM", kCode, {{"UninstallString", quoted("unins 000")}, {"ProductCode", kCode}});
  entry("HKLM", "Other", {{"DisplayName", "Other"}});
  // The root is given in its short form, but the keys come back with the long one,
  // HKEY_LOCAL_MACHINE. "Other" holds the code nowhere and is left out.
  EXPECT_EQ(
      find_uninstall_keys("HKLM", kCode, tools_.regExe),
      std::vector<std::string>{
          "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + kCode});
  EXPECT_TRUE(find_uninstall_keys("HKCU", kCode, tools_.regExe).empty());
  // A registry tool that cannot be started gives an empty list, the same as no match.
  EXPECT_TRUE(find_uninstall_keys("HKLM", kCode, fakes_ / "no-reg").empty());
}

TEST_F(UninstallTest, WhichEntryIsUsedAndHow) {
  // The code stands in this command itself, so entries with it are found without a ProductCode
  // value. The switch and the code are joined here, yet the fake must get "/x" and the code as two
  // arguments.
  const std::string msi = "MsiExec.exe /X" + kCode;
  // The make functions only run in the loop below, each in a configuration folder of its own. For
  // a null program, args is not looked at.
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* program;  // the fake that must run, or null for the not-found text
    std::vector<std::string> args;
  } cases[] = {
      {"a quoted path and /S",
       [&] {
         entry("HKCU", kCode,
               {{"UninstallString", quoted("unins 000") + " /S"}, {"ProductCode", kCode}});
       },
       "unins 000",
       {"/S"}},
      {"a quoted path alone",
       [&] {
         entry("HKCU", kCode, {{"UninstallString", quoted("unins 000")}, {"ProductCode", kCode}});
       },
       "unins 000",
       {}},
      {"arguments split at white space",
       [&] {
         // Quotation marks after the program's path do not group: "/D=a b" in quotes arrives as
         // two arguments, each keeping its one mark as a plain character.
         entry("HKLM", kCode,
               {{"UninstallString", quoted("unins 000") + "  /S\t\"/D=a b\""},
                {"ProductCode", kCode}});
       },
       "unins 000",
       {"/S", "\"/D=a", "b\""}},
      {"no closing quote",
       [&] {
         // The path names a fake that exists, so only the missing quotation mark can be the reason
         // that nothing starts.
         entry("HKCU", kCode,
               {{"UninstallString", "\"" + (fakes_ / "unins 000")}, {"ProductCode", kCode}});
       },
       nullptr,
       {}},
      {"an installer tool entry",
       [&] {
         entry("HKLM", kCode, {{"DisplayName", "Korvane"}, {"UninstallString", msi}});
       },
       "msiexec",
       {"/x", kCode}},
      {"an installer tool entry with a suffix on the name",
       [&] {
         // The displayed name must equal the product's name in full; this case and the next differ
         // from the accepted one above in that value alone.
         entry("HKLM", kCode, {{"DisplayName", "Korvane (x64)"}, {"UninstallString", msi}});
       },
       nullptr,
       {}},
      {"an installer tool entry in other letter case",
       [&] {
         entry("HKLM", kCode, {{"DisplayName", "korvane"}, {"UninstallString", msi}});
       },
       nullptr,
       {}},
      {"an installer tool entry under a key that is no product code",
       [&] {
         // The command holds the code and the name is right, so the key's name is what rules this
         // entry out.
         entry("HKCU", "Korvane", {{"DisplayName", "Korvane"}, {"UninstallString", msi}});
       },
       nullptr,
       {}},
      {"HKCU before HKLM in the first pass",
       [&] {
         // The HKLM entry is written first, so the order of writing cannot explain why the HKCU
         // one wins.
         entry("HKLM", kCode, {{"UninstallString", quoted("other-unins")}, {"ProductCode", kCode}});
         entry("HKCU", kCode, {{"UninstallString", quoted("unins 000")}, {"ProductCode", kCode}});
       },
       "unins 000",
       {}},
      {"the first pass in HKLM before the second in HKCU",
       [&] {
         // An installer tool entry, which is left to the second pass. Were each root searched to
         // its end before the next, this one would win and msiexec would run instead.
         entry("HKCU", "{AAAA}",
               {{"DisplayName", "Korvane"}, {"UninstallString", "msiexec /x {AAAA}"}});
         entry("HKLM", kCode,
               {{"UninstallString", quoted("unins 000") + " /quiet"}, {"ProductCode", kCode}});
       },
       "unins 000",
       {"/quiet"}},
      {"another product's entry that mentions the code",
       [&] {
         // The search finds this entry through "Related", but neither its key nor its displayed
         // name belongs to the product. The next case has a foreign key too and is accepted for
         // its displayed name.
         entry("HKCU", "{OTHER}",
               {{"DisplayName", "Other"},
                {"UninstallString", quoted("other-unins")},
                {"Related", kCode}});
       },
       nullptr,
       {}},
      {"an entry of another key that shows the product's name",
       [&] {
         entry("HKCU", "KorvaneSetup",
               {{"DisplayName", "Korvane"},
                {"UninstallString", quoted("unins 000")},
                {"ProductCode", kCode}});
       },
       "unins 000",
       {}},
  };
  for (const Case& c : cases) {
    // Hides the entries of earlier cases, which could otherwise answer for this one.
    TempConfigHome fresh;
    // The fakes' folder is shared by all cases, and a log left by an earlier one would pass for a
    // start in this one.
    for (const char* f : {"msiexec", "unins 000", "other-unins"}) {
      std::filesystem::remove(fakes_ / (std::string(f) + ".log"));
    }
    c.make();
    std::optional<std::string> error = errorOf(start_uninstaller(tools_));
    if (c.program == nullptr) {
      EXPECT_EQ(error, std::string(kUninstallNotFound)) << c.what;
      // Gives a fake started by mistake the time to create its log; without the pause the checks
      // below could pass too early.
      std::this_thread::sleep_for(50ms);
      for (const char* f : {"msiexec", "unins 000", "other-unins"}) EXPECT_FALSE(ran(f)) << c.what;
      continue;
    }
    EXPECT_EQ(error, std::nullopt) << c.what;
    // A fake that never ran gives no value, which differs from an empty list, so the cases without
    // arguments still require a start.
    EXPECT_EQ(startedWith(c.program), c.args) << c.what;
  }
}

TEST_F(UninstallTest, AnUninstallerThatCannotStartEndsTheSearch) {
  // HKCU is searched first, so this broken entry is met before the working one in HKLM. Its error
  // must come back and the HKLM entry must stay unused.
  entry("HKCU", kCode, {{"UninstallString", "\"/no/such/unins\" /S"}, {"ProductCode", kCode}});
  entry("HKLM", kCode, {{"UninstallString", quoted("unins 000")}, {"ProductCode", kCode}});
  EXPECT_EQ(errorOf(start_uninstaller(tools_)), "No such file or directory (os error 2)");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran("unins 000"));

  // Without an installer tool on this system, an installer tool entry fails the same way.
  TempConfigHome fresh;
  entry("HKLM", kCode, {{"DisplayName", "Korvane"}, {"UninstallString", "MsiExec.exe /X" + kCode}});
  UninstallTools noMsi = tools_;
  noMsi.msiexecExe = fakes_ / "absent/msiexec";
  EXPECT_EQ(errorOf(start_uninstaller(noMsi)), "No such file or directory (os error 2)");
}

TEST_F(UninstallTest, TheCommandQuitsAboutThreeHundredMillisecondsLater) {
  shell::FakeShell shell;
  EXPECT_EQ(errorOf(uninstall_start(shell, tools_)), std::string(kUninstallNotFound));
  // Longer than the 300 ms delay, so an exit wrongly scheduled by the failed call would have shown
  // by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(shell.exitCode(), std::nullopt);  // the application stays up

  entry("HKCU", kCode, {{"UninstallString", quoted("unins 000") + " /S"}, {"ProductCode", kCode}});
  // Taken before the call, so the measured time includes the whole delay. Only the lower limit is
  // checked, as a loaded machine may take longer.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(uninstall_start(shell, tools_)), std::nullopt);
  EXPECT_EQ(startedWith("unins 000"), std::vector<std::string>{"/S"});
  for (int i = 0; i < 1000 && !shell.exitCode(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shell.exitCode(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
  EXPECT_EQ(shell.runEvents().back(), shell::RunEvent::Exit);
}

TEST_F(UninstallTest, TheUninstallSwitchOfTheProgram) {
  // The real program runs as a process of its own and takes no tools_, so it looks for its
  // built-in product code, not kCode.
  const std::string korvane = std::string(KORVANE_BUILD_DIR) + "/app/backend/korvane";
  Outcome<CapturedRun> none = runCaptured(korvane, {"--uninstall"}, 30s);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(WEXITSTATUS(none.value().waitStatus), 1);
  EXPECT_EQ(none.value().err, std::string(kUninstallNotFound) + "\n");

  // The program's own build has its own product code: an entry under it is found.
  entry(
      "HKCU", installerProductCode(),
      {{"UninstallString", quoted("unins 000") + " /S"}, {"ProductCode", installerProductCode()}});
  // The switch is given second here, so it must be recognised after another argument as well.
  Outcome<CapturedRun> found = runCaptured(korvane, {"--minimized", "--uninstall"}, 30s);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(WEXITSTATUS(found.value().waitStatus), 0) << found.value().err;
  EXPECT_EQ(startedWith("unins 000"), std::vector<std::string>{"/S"});
}
