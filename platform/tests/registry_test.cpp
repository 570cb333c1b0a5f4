// The registry store and its command-line tool `reg`, in a temporary configuration folder.
#include "platform/registry/registry_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/file_text.h"

using namespace korvane::registry;

namespace {

// Gives each test a configuration folder of its own and runs the built tool in it as a child
// process. The child inherits XDG_CONFIG_HOME, so its store lands in dir_/korvane and its
// autostart entries in dir_/autostart. Each reg() call is a new process, so what one call leaves
// for the next is only what is on disk, which the tests also read and prepare directly.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    char pattern[] = "/tmp/korvane-registry-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // literal; dir_ takes a copy before the array goes away.
    dir_ = ::mkdtemp(pattern);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  ~RegistryTest() override {
    ::unsetenv("XDG_CONFIG_HOME");
    // remove_all deletes symbolic links and FIFOs themselves, without following or opening them,
    // so what the tests plant here goes too.
    std::filesystem::remove_all(dir_);
  }

  struct Run {
    // The tool's exit status, or 124 when timeout had to end it; a test that expects 1 therefore
    // also fails on a run that hangs.
    int code;
    std::string out;
    std::string err;
  };
  // Runs the tool through the shell, with each argument single-quoted. A run that blocks is
  // ended after a minute (exit code 124).
  Run reg(const std::vector<std::string>& args) {
    std::string cmd = "timeout 60 '" + std::string(KORVANE_BUILD_DIR) + "/app/backend/reg'";
    // Within single quotes the shell leaves backslashes, double quotes, braces and $ alone, so
    // registry paths and command lines arrive as written. An argument must not contain a single
    // quote itself.
    for (const auto& a : args) cmd += " '" + a + "'";
    // popen pipes only standard output, so standard error goes through a file. Each run overwrites
    // it, and runs in parallel share it: err means something only when runs follow one another.
    cmd += " 2>'" + dir_ + "/err'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the child to end, so the error file is complete when it is read below.
    int status = ::pclose(p);
    return {WEXITSTATUS(status), out, fileText(dir_ + "/err")};
  }

  std::string dir_;
};

// Replaces the whole content. The stream is a temporary that closes at the end of the statement,
// so the text is in the file on return.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kUninstall = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

}  // namespace

TEST_F(RegistryTest, QueryAddDeleteInTheToolsLayout) {
  // Nothing has been written yet: a store that does not exist counts as an empty one, with the
  // same error as a missing value.
  Run missing = reg({"query", kUninstall + "\\{A}", "/v", "DisplayName"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "ERROR: The system was unable to find the specified registry key or value.\n");

  Run add = reg(
      {"add", kUninstall + "\\{A}", "/v", "DisplayName", "/t", "REG_SZ", "/d", "Korvane", "/f"});
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.out, "The operation completed successfully.\n");

  // Roots, keys and value names in any letter case; the key is shown as it was asked for.
  Run found = reg({"QUERY",
                   "hkey_local_machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                   "Uninstall\\{a}",
                   "/V", "displayname"});
  EXPECT_EQ(found.code, 0);
  // Only the path below the root is echoed as typed: the root comes back in capitals, and the
  // value name as it was stored, although the query said "displayname".
  EXPECT_EQ(found.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{a}\n"
            "    DisplayName    REG_SZ    Korvane\n\n");

  EXPECT_EQ(reg({"delete", kUninstall + "\\{A}", "/v", "DisplayName", "/f"}).code, 0);
  // Deleting what is already gone is an error, not a silent success.
  EXPECT_EQ(reg({"delete", kUninstall + "\\{A}", "/v", "DisplayName", "/f"}).code, 1);
  EXPECT_EQ(reg({"query", kUninstall + "\\{A}", "/v", "DisplayName"}).code, 1);

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"add", "HKCU\\X", "/v", "N", "/d", "x"},  // no /f
           {"add", "HKCU\\X", "/v", "N", "/t", "REG_BINARY", "/f"},
           {"add", "HKCU\\X", "/v", "N", "/t", "REG_DWORD", "/d", "-1", "/f"},
           {"query", "HKCU\\X", "/x"},
           {"frobnicate", "HKCU\\X"},
       }) {
    EXPECT_EQ(reg(bad).code, 1) << bad[0] << " " << bad.back();
  }
  // A root the tool does not know gets a message of its own, distinct from that for a key that is
  // not found.
  EXPECT_EQ(reg({"query", "HKCR\\X", "/v", "N"}).err, "ERROR: Invalid key name.\n");
}

TEST_F(RegistryTest, SearchListsMatchingKeysBelowTheKey) {
  // Without /t the type is REG_SZ, as the search output below shows.
  reg({"add", kUninstall + "\\{A}", "/v", "UninstallString", "/d", "\"/opt/a/unins\" {GUID-1}",
       "/f"});
  reg({"add", kUninstall + "\\{A}", "/v", "DisplayName", "/d", "Alpha", "/f"});
  // Holds the text without braces, so it matches the looser search for GUID-1 but not the one for
  // {guid-1}.
  reg({"add", kUninstall + "\\Other", "/v", "DisplayName", "/d", "guid-1 mentioned", "/f"});
  reg({"add", kUninstall + "\\Plain", "/v", "Count", "/t", "REG_DWORD", "/d", "0x10", "/f"});
  // The same data outside the searched key: it would raise the counts below if the search left its
  // subtree.
  reg({"add", "HKLM\\Software\\Elsewhere", "/v", "Note", "/d", "{GUID-1}", "/f"});

  Run search = reg({"query", kUninstall, "/s", "/f", "{guid-1}", "/d"});
  EXPECT_EQ(search.code, 0);
  const std::string root =
      "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  EXPECT_EQ(search.out, "\n" + root +
                            "\\{A}\n    UninstallString    REG_SZ    \"/opt/a/unins\" {GUID-1}\n"
                            "\nEnd of search: 1 match(es) found.\n");

  // Without the braces both "{GUID-1}" under {A} and "guid-1 mentioned" under Other match, hence
  // 2.
  Run loose = reg({"query", kUninstall, "/s", "/f", "GUID-1", "/d"});
  EXPECT_NE(loose.out.find(root + "\\Other\n    DisplayName    REG_SZ    guid-1 mentioned\n"),
            std::string::npos);
  EXPECT_NE(loose.out.find("End of search: 2 match(es) found."), std::string::npos);

  // Data only: a value's name does not match; numbers match as they are shown.
  EXPECT_NE(reg({"query", kUninstall, "/s", "/f", "DisplayName", "/d"}).out.find("0 match(es)"),
            std::string::npos);
  EXPECT_NE(reg({"query", kUninstall, "/s", "/f", "0x10", "/d"})
                .out.find("    Count    REG_DWORD    0x10\n"),
            std::string::npos);
}

// Eight processes add different values to the same key at once. Each has to change the one store
// file without dropping what another has just added, so a lost update shows as a missing V0 to V7.
TEST_F(RegistryTest, ConcurrentWritersLoseNothingAndLeaveNoTemporaryFiles) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      reg({"add", "HKCU\\Software\\Korvane\\Test", "/v", "V" + std::to_string(i), "/d",
           std::to_string(i), "/f"});
    });
  }
  for (auto& t : writers) t.join();
  for (int i = 0; i < 8; ++i) {
    Run r = reg({"query", "HKCU\\Software\\Korvane\\Test", "/v", "V" + std::to_string(i)});
    EXPECT_EQ(r.code, 0) << i;
  }
  // Temporary files carry ".tmp." after the target's name; one still here would be the remains of
  // a write.
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/korvane")) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST_F(RegistryTest, RunValuesAreDesktopAutostartEntries) {
  const std::string run = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_EQ(
      reg({"add", run, "/v", "Brimvale", "/d", "\"/opt/brim vale/brimvale\" --minimized", "/f"})
          .code,
      0);
  // The value's name becomes both the file name and Name=, and its data the Exec line. The program
  // keeps its quotes because its path has a space.
  EXPECT_EQ(fileText(dir_ + "/autostart/Brimvale.desktop"),
            "[Desktop Entry]\nType=Application\nName=Brimvale\n"
            "Exec=\"/opt/brim vale/brimvale\" --minimized\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // An entry that the desktop keeps disabled is no value; one written by others is.
  std::filesystem::create_directories(dir_ + "/autostart");
  std::FILE* f = std::fopen((dir_ + "/autostart/off.desktop").c_str(), "w");
  std::fputs("[Desktop Entry]\nExec=off\nHidden=true\n", f);
  std::fclose(f);
  f = std::fopen((dir_ + "/autostart/org.example.Tool.desktop").c_str(), "w");
  std::fputs("[Desktop Entry]\nName=Tool\nExec=tool --quiet %u\n", f);
  std::fclose(f);
  EXPECT_EQ(reg({"query", run, "/v", "off"}).code, 1);
  // The value is named after the file, not after Name=Tool. The program comes back in quotes, and
  // the field code %u is kept as it is.
  EXPECT_EQ(reg({"query", run, "/v", "org.example.Tool"}).out,
            "\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\n"
            "    org.example.Tool    REG_SZ    \"tool\" --quiet %u\n\n");
  // An entry can hold only a command line, so a number is refused, and so is a name with a slash,
  // which would put the file outside the autostart folder.
  EXPECT_EQ(reg({"add", run, "/v", "Count", "/t", "REG_DWORD", "/d", "1", "/f"}).code, 1);
  EXPECT_EQ(reg({"add", run, "/v", "../escape", "/d", "x", "/f"}).code, 1);
  // The folder is case-sensitive: a name in other letters is another program's file, which is
  // neither found, nor replaced, nor deleted.
  const std::string foreign = "[Desktop Entry]\nName=Other\nExec=other\n";
  f = std::fopen((dir_ + "/autostart/KORVANE.desktop").c_str(), "w");
  std::fputs(foreign.c_str(), f);
  std::fclose(f);
  EXPECT_EQ(reg({"query", run, "/v", "org.example.tool"}).code, 1);
  EXPECT_EQ(reg({"query", run, "/v", "Korvane"}).code, 1);
  EXPECT_EQ(reg({"add", run, "/v", "Korvane", "/d", "\"/opt/k/korvane\" --minimized", "/f"}).code,
            0);
  // Korvane.desktop now stands beside KORVANE.desktop; the delete that follows must take only the
  // first.
  EXPECT_EQ(reg({"query", run, "/v", "Korvane"}).code, 0);
  EXPECT_EQ(reg({"delete", run, "/v", "Korvane", "/f"}).code, 0);
  EXPECT_EQ(reg({"query", run, "/v", "Korvane"}).code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/autostart/Korvane.desktop"));
  EXPECT_EQ(fileText(dir_ + "/autostart/KORVANE.desktop"), foreign);
  EXPECT_NE(reg({"delete", run, "/v", "brimvale", "/f"}).code, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/autostart/Brimvale.desktop"));
  EXPECT_EQ(reg({"delete", run, "/v", "Brimvale", "/f"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/autostart/Brimvale.desktop"));
}

// The folder and the store come from outside: a FIFO would block a read for good, a huge file
// fill the memory.
TEST_F(RegistryTest, AutostartEntriesAreReadOnlyForTheRunKeyAndOnlyAsBoundedFiles) {
  const std::string run = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_EQ(reg({"add", run, "/v", "Korvane", "/d", "\"/opt/korvane\" --minimized", "/f"}).code, 0);
  ASSERT_EQ(reg({"add", kUninstall + "\\{A}", "/v", "DisplayName", "/d", "Korvane", "/f"}).code, 0);
  const std::string autostart = dir_ + "/autostart/";
  // Opening a FIFO for reading waits until a writer comes, and none does here: a tool that tried
  // would end with 124 instead of the expected code.
  ASSERT_EQ(::mkfifo((autostart + "Stuck.desktop").c_str(), 0600), 0);
  std::FILE* huge = std::fopen((autostart + "Huge.desktop").c_str(), "w");
  std::fputs("[Desktop Entry]\nExec=huge\n", huge);
  std::fclose(huge);
  // Grows the file to 1 GiB of zeros after a valid beginning, so its size is the reason to refuse
  // it.
  ASSERT_EQ(::truncate((autostart + "Huge.desktop").c_str(), 1 << 30), 0);

  // The Run entry also contains "korvane", but it lies outside the searched key, so one match is
  // right.
  Run search = reg({"query", kUninstall, "/s", "/f", "Korvane", "/d"});
  EXPECT_EQ(search.code, 0) << search.err;
  EXPECT_NE(search.out.find("1 match(es) found"), std::string::npos) << search.out;
  Run one = reg({"query", run, "/v", "Korvane"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(reg({"query", run, "/v", "Stuck"}).code, 1);
  EXPECT_EQ(reg({"query", run, "/v", "Huge"}).code, 1);
  // The whole Run key lists the entries that can be read and skips the others.
  Run all = reg({"query", run});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out,
            "\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\n"
            "    Korvane    REG_SZ    \"/opt/korvane\" --minimized\n\n");
}

TEST_F(RegistryTest, AStoreThatIsNoBoundedRegularFileOrNoStoreIsAnError) {
  const std::string store = dir_ + "/korvane/registry.json";
  const std::string key = "HKCU\\Software\\Korvane";
  // Creates the korvane folder, which the cases below need to put their own file in the store's
  // place.
  ASSERT_EQ(reg({"add", key, "/v", "A", "/d", "a", "/f"}).code, 0);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string err;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); },
       "ERROR: " + store + ": not a regular file\n"},
      {"512 MiB",
       [&] {
         writeText(store, "{}");
         ASSERT_EQ(::truncate(store.c_str(), 512 << 20), 0);
       },
       "ERROR: " + store + ": larger than 4 MiB\n"},
      {"a value name that is a number",
       [&] {
         // In the raw string the JSON text has two backslashes, which JSON reads as one; the
         // expected message therefore shows single ones.
         writeText(store, R"({"HKEY_CURRENT_USER\\Software\\Korvane":[{"name":5,"data":"a"}]})");
       },
       "ERROR: " + store + ": not a registry store (key HKEY_CURRENT_USER\\Software\\Korvane)\n"},
      {"data that is a list",
       [&] {
         writeText(store, R"({"HKEY_CURRENT_USER\\Software\\Korvane":[{"name":"A","data":[]}]})");
       },
       "ERROR: " + store + ": not a registry store (key HKEY_CURRENT_USER\\Software\\Korvane)\n"},
      {"values that are no list",
       [&] { writeText(store, R"({"HKEY_CURRENT_USER\\Software\\Korvane":{"name":"A"}})"); },
       "ERROR: " + store + ": not a registry store (key HKEY_CURRENT_USER\\Software\\Korvane)\n"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file first: mkfifo fails on an existing name, and writing text
    // into a leftover FIFO would block.
    std::filesystem::remove(store);
    c.make();
    // The file is not made anew between these commands. The delete after the add must still meet
    // the same error, which shows that the add did not replace the bad store with a fresh one.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"query", key, "/v", "A"},
                                                 {"query", key, "/s"},
                                                 {"add", key, "/v", "B", "/d", "b", "/f"},
                                                 {"delete", key, "/v", "A", "/f"}}) {
      Run r = reg(args);
      EXPECT_EQ(r.code, 1) << c.what << ": " << args[0];
      EXPECT_EQ(r.err, c.err) << c.what << ": " << args[0];
    }
  }
}

// A link left at a temporary name (by a crash, or planted) must not turn a write of the store
// or of an autostart entry into a write of the file it points to.
TEST_F(RegistryTest, WritesNeverFollowALinkAtATemporaryName) {
  const std::string foreign = dir_ + "/foreign";
  writeText(foreign, "keep me");
  std::filesystem::create_directories(dir_ + "/korvane");
  std::filesystem::create_directories(dir_ + "/autostart");
  // The temporary name ends in the writer's process id. The store is therefore used within this
  // process and not through reg(), whose child would have an id not known beforehand.
  const std::string pid = std::to_string(::getpid());
  for (const std::string& target :
       {dir_ + "/korvane/registry.json", dir_ + "/autostart/Korvane.desktop"}) {
    ASSERT_EQ(::symlink(foreign.c_str(), (target + ".tmp." + pid).c_str()), 0);
  }
  Store store(Paths::forUser());
  // put and find return an error text, empty on success.
  EXPECT_EQ(store.put("HKEY_CURRENT_USER\\Software\\Korvane", {"A", "REG_SZ", "a"}), "");
  EXPECT_EQ(store.put(kRunKey, {"Korvane", "REG_SZ", "\"/opt/korvane\" --minimized"}), "");
  EXPECT_EQ(fileText(foreign), "keep me");
  std::optional<Value> a, run;
  EXPECT_EQ(store.find("HKEY_CURRENT_USER\\Software\\Korvane", "A", a), "");
  EXPECT_EQ(store.find(kRunKey, "Korvane", run), "");
  // An empty optional is how find reports a missing value; "none" turns that into a plain
  // mismatch.
  EXPECT_EQ(a ? a->data : "none", "a");
  EXPECT_EQ(run ? run->data : "none", "\"/opt/korvane\" --minimized");
}

TEST(DesktopEntryExec, CommandLinesRoundTrip) {
  struct Case {
    const char* commandLine;
    const char* exec;      // as written in the entry; null: cannot be written
    const char* readBack;  // null: the command line itself
  } cases[] = {
      {"\"/opt/korvane/korvane\" --minimized", "/opt/korvane/korvane --minimized", nullptr},
      {"\"/tmp/a b/korvane\" --minimized", "\"/tmp/a b/korvane\" --minimized", nullptr},
      {"\"/tmp/100%/k$x\" --minimized", "\"/tmp/100%%/k\\\\$x\" --minimized", nullptr},
      {"\"/tmp/back\\slash/k\"", "\"/tmp/back\\\\\\\\slash/k\"", nullptr},
      {"/usr/bin/tool --a \"b c\"", "/usr/bin/tool --a \"b c\"", "\"/usr/bin/tool\" --a \"b c\""},
      {"\"/x\" --a\n--b", nullptr, nullptr},
      {"\"/unclosed --minimized", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // A line break or an unclosed quote gives no value, as does an empty command line.
    std::optional<std::string> exec = execLineFor(c.commandLine);
    if (c.exec == nullptr) {
      EXPECT_EQ(exec, std::nullopt) << c.commandLine;
      continue;
    }
    // Two layers of escaping meet here. In a quoted argument $ and the backslash each get a
    // backslash, then the entry file doubles every backslash: $ ends up behind two, and one
    // backslash becomes four. A percent sign is doubled, since a single one starts a field code.
    // This must stop the test on a mismatch, as exec is dereferenced next.
    ASSERT_EQ(exec, std::string(c.exec)) << c.commandLine;
    // Reading puts the program in quotes even if the entry has none, so a command line given
    // without them comes back changed: that is what readBack is for.
    EXPECT_EQ(commandLineFromExec(*exec), std::string(c.readBack ? c.readBack : c.commandLine));
  }
}
