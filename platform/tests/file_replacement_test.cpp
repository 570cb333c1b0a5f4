// Files replaced through a temporary file beside them.
#include "platform/base/file_replacement.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/tests/support/file_text.h"
#include "platform/tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korvane::platform::FileReplacement;
using korvane::platform::replaceFileContents;

// The bare entry names of one folder, not of its subfolders; comparing them as a set shows up a
// temporary file left behind.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Whatever the target is, the file it names ends up holding the new bytes, links stay links, and
// nothing else is left in the folders.
TEST(FileReplacement, ReplacesTheFileATargetNamesAndLeavesNothingElse) {
  const struct {
    const char* what;
    const char* make;    // "" nothing, "file", "link", "chain", "dangling"
    const char* holder;  // the file that gets the bytes, relative to the folder
  } cases[] = {
      {"a new file", "", "target"},
      {"an existing file", "file", "target"},
      {"a link to a file in another folder", "link", "other/real"},
      {"a chain of relative links", "chain", "other/real"},
      {"a link to a file not there yet", "dangling", "other/real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path target = t.path() / "target";
    const std::string make = c.make;
    fs::create_directory(t.path() / "other");
    // The stream is a temporary, closed and flushed at the end of the statement. The old text is
    // longer than "new", so a tail left by overwriting in place would show.
    if (make == "file") std::ofstream(target) << "the old bytes, longer than the new ones";
    if (make == "link" || make == "chain" || make == "dangling") {
      if (make != "dangling") std::ofstream(t.path() / "other/real") << "old";
      if (make == "chain") {
        // "real" is relative to other/, where the middle link lies, not to the folder of target.
        // Resolving it from the wrong folder would put the file beside target, and the last name
        // check would fail.
        fs::create_symlink("real", t.path() / "other/middle");
        fs::create_symlink("other/middle", target);
      } else {
        fs::create_symlink(t.path() / "other/real", target);
      }
    }
    // Taken after the setup, so it already holds "real", and "middle" for the chain; with a
    // dangling link it is empty.
    const std::set<std::string> before = names(t.path() / "other");
    ASSERT_EQ(replaceFileContents(target.string(), "new"), 0);
    EXPECT_EQ(fileText(t.path() / c.holder), "new");
    // A rename over the link itself would leave a plain file here.
    EXPECT_EQ(fs::is_symlink(target), make == "link" || make == "chain" || make == "dangling");
    std::set<std::string> expected = before;
    // Only the dangling link makes the replacement create the file it points to.
    if (make == "dangling") expected.insert("real");
    EXPECT_EQ(names(t.path() / "other"), expected);
    EXPECT_EQ(names(t.path()), (std::set<std::string>{"other", "target"}));
  }
}

TEST(FileReplacement, KeepsAnExistingFilesPermissionsAndGivesANewOneTheMode) {
  TempDir t;
  const fs::path old = t.path() / "old", fresh = t.path() / "fresh";
  std::ofstream(old) << "x";
  // Set explicitly, since the mode the stream gave the file depends on the umask.
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  ASSERT_EQ(replaceFileContents(old.string(), "y"), 0);
  ASSERT_EQ(replaceFileContents(fresh.string(), "z", 0600), 0);
  struct stat st {};
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A write that cannot complete (here past a file size limit, as on a full disk) leaves the old
// file exactly as it was and no temporary file behind. Run in a child, whose limit stays its own.
TEST(FileReplacement, AFailedWriteLeavesTheOldFileAsItWas) {
  TempDir t;
  const fs::path target = t.path() / "store";
  std::ofstream(target) << "the old file";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The signal's default action would kill the child; ignored, the write fails with EFBIG
    // instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes against a text of 64 * 1024 = 65536, so the limit is hit partway through.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child leaves through _exit, which runs no destructors: TempDir's cleanup stays with the
    // parent, which still has to look at the folder.
    const int e = replaceFileContents(target.string(), std::string(64 * 1024, 'n'));
    ::_exit(e == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means that the child saw EFBIG; another result gives 1, and death by a signal
  // fails WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fileText(target), "the old file");
  EXPECT_EQ(names(t.path()), std::set<std::string>{"store"});
}

TEST(FileReplacement, UncommittedOrImpossibleReplacementsTouchNothing) {
  TempDir t;
  const fs::path target = t.path() / "kept";
  std::ofstream(target) << "kept";
  {
    // The write succeeds and only the commit is left out, so the end of this scope has to remove
    // the temporary file.
    FileReplacement file(target.string());
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_TRUE(fs::exists(file.tempPath()));
    EXPECT_TRUE(file.write("never committed"));
  }
  FileReplacement abandoned(target.string());
  ASSERT_TRUE(abandoned.ok());
  abandoned.abandon();
  // Once abandoned, a replacement can no longer be committed.
  EXPECT_FALSE(abandoned.commit());
  EXPECT_EQ(fileText(target), "kept");
  // Checked while `abandoned` is still alive, so abandon() itself must have removed the file, not
  // the destructor.
  EXPECT_EQ(names(t.path()), std::set<std::string>{"kept"});

  // The parent folder does not exist, so no temporary file can be made beside the target.
  const fs::path nowhere = t.path() / "missing" / "file";
  FileReplacement none(nowhere.string());
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ENOENT);
  EXPECT_FALSE(none.write("x"));
  EXPECT_FALSE(none.commit());
  // The failed write and commit keep the first error.
  EXPECT_EQ(none.error(), ENOENT);
  EXPECT_EQ(replaceFileContents(nowhere.string(), "x"), ENOENT);
  // Missing folders are not created on the way.
  EXPECT_FALSE(fs::exists(t.path() / "missing"));
}

}  // namespace
