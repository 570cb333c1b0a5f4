// The start-up migration of the former product's folders and autostart value, in temporary
// folders.
#include "app/backend/lib/migration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/tests/support/file_text.h"
#include "support/test_folders.h"

using namespace korvane;
using namespace korvane::testing;
namespace fs = std::filesystem;

namespace {

// Every file below `root` with its text, by relative path.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      out[fs::relative(e.path(), root).string()] = fileText(e.path().string());
  }
  return out;
}

class Migration : public ::testing::Test {
 protected:
  Migration() {
    for (const char* v : {"roaming", "local", "profile"}) fs::create_directories(base_ / v);
  }
  std::string migrate() {
    std::ostringstream err;
    migrate_data_folders(
        [this](const std::string& variable) -> std::optional<std::string> {
          if (unset_.count(variable) != 0) return std::nullopt;
          if (variable == "APPDATA") return base_ / "roaming";
          if (variable == "LOCALAPPDATA") return base_ / "local";
          return base_ / "profile";
        },
        err);
    return err.str();
  }
  TempFolder base_;
  std::set<std::string> unset_;
};

}  // namespace

TEST_F(Migration, CopiesNestedTreesOnceAndNeverTouchesTheFormerFolders) {
  std::string roaming = base_ / "roaming/app.brimvale.desktop";
  fs::create_directories(roaming + "/EBWebView/Default/Local Storage");
  writeFile(roaming + "/settings.json", "{}");
  writeFile(roaming + "/EBWebView/Default/Local Storage/leveldb.log", "stored");
  std::string docs = base_ / "profile/Documents/Brimvale";
  fs::create_directories(docs + "/diagnostics");
  writeFile(docs + "/diagnostics/report.json", "r");
  // A dangling link is skipped without a message; an empty folder is copied as a folder.
  fs::create_symlink(base_ / "nowhere", roaming + "/dangling");
  fs::create_directories(roaming + "/empty");

  EXPECT_EQ(migrate(), "");
  EXPECT_EQ(tree(base_ / "roaming/app.korvane.desktop"), tree(roaming));
  EXPECT_TRUE(fs::is_directory(base_ / "roaming/app.korvane.desktop/empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "roaming/app.korvane.desktop/dangling")));
  EXPECT_EQ(tree(base_ / "profile/Documents/Korvane"), tree(docs));
  EXPECT_FALSE(fs::exists(base_ / "local/app.korvane.desktop"));  // no former folder there
  EXPECT_EQ(fileText(roaming + "/settings.json"), "{}");

  // A second start copies nothing: a change in a former folder stays there.
  writeFile(roaming + "/settings.json", "changed");
  EXPECT_EQ(migrate(), "");
  EXPECT_EQ(fileText(base_ / "roaming/app.korvane.desktop/settings.json"), "{}");
}

TEST_F(Migration, AnExistingNewFolderOrAFormerFileOrAnUnsetBaseSkipsTheRow) {
  fs::create_directories(base_ / "roaming/app.brimvale.desktop");
  writeFile(base_ / "roaming/app.brimvale.desktop/a", "a");
  fs::create_directories(base_ / "roaming/app.korvane.desktop");  // empty, but there
  writeFile(base_ / "local/app.brimvale.desktop", "a file, not a folder");
  fs::create_directories(base_ / "profile/Documents/Brimvale");
  writeFile(base_ / "profile/Documents/Brimvale/b", "b");
  unset_.insert("USERPROFILE");
  EXPECT_EQ(migrate(), "");
  EXPECT_TRUE(tree(base_ / "roaming/app.korvane.desktop").empty());
  EXPECT_FALSE(fs::exists(base_ / "local/app.korvane.desktop"));
  EXPECT_FALSE(fs::exists(base_ / "profile/Documents/Korvane"));
}

TEST_F(Migration, AFailedRowIsReportedTheNextRowsRunAndItIsRetriedLater) {
  // The first row's copy fails: its former folder holds a sub-folder that cannot be listed.
  // (Tests may run as root, for whom modes do not stop a listing: a tree nested deeper than the
  // longest path the system takes stands in; it is made one relative step at a time.)
  std::string former = base_ / "roaming/app.brimvale.desktop";
  fs::create_directories(former);
  writeFile(former + "/kept", "k");
  int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::chdir(former.c_str()), 0);
  std::string step(200, 'd');
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(::mkdir(step.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(step.c_str()), 0);
  }
  ASSERT_EQ(::fchdir(here), 0);
  ::close(here);
  fs::create_directories(base_ / "local/app.brimvale.desktop");
  writeFile(base_ / "local/app.brimvale.desktop/s", "s");

  std::string err = migrate();
  EXPECT_EQ(err.rfind("copying " + former + " failed: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // Nothing half-copied is left at the new path, so the next start tries the row again.
  EXPECT_FALSE(fs::exists(base_ / "roaming/app.korvane.desktop"));
  EXPECT_FALSE(fs::exists(base_ / "roaming/app.korvane.desktop.migrating"));
  EXPECT_EQ(fileText(base_ / "local/app.korvane.desktop/s"), "s");  // the next row ran

  ASSERT_EQ(std::system(("rm -rf '" + former + "/" + step + "'").c_str()), 0);
  EXPECT_EQ(migrate(), "");
  EXPECT_EQ(fileText(base_ / "roaming/app.korvane.desktop/kept"), "k");
}

TEST(AutostartMigration, TheNewValueIsWrittenBeforeTheFormerGoes) {
  struct Case {
    bool former, setWorks;
    std::vector<std::string> expect;
  } cases[] = {
      {false, true, {"query"}},
      {true, true, {"query", "set", "delete"}},
      {true, false, {"query", "set"}},  // the former value stays: autostart is not lost
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    AutostartStore store;
    store.formerValueExists = [&] {
      log.push_back("query");
      return c.former;
    };
    store.setCurrentValue = [&] {
      log.push_back("set");
      return c.setWorks;
    };
    store.deleteFormerValue = [&] { log.push_back("delete"); };
    migrate_autostart(store);
    EXPECT_EQ(log, c.expect);
  }
}
