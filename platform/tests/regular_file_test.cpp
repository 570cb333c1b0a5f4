/*
 * Checks how readRegularFile answers for whole files, files over the bound, missing paths,
 * folders, FIFOs and devices, and how sizeText words a size. The fixture gives each test a fresh
 * folder under /tmp and deletes it afterwards; its files hold a run of the letter x, so the
 * expected contents follow from the size alone.
 */
#include "platform/base/regular_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "relay/tests/support/special_files.h"

namespace {

using korvane::platform::readRegularFile;
using korvane::platform::WholeFile;
using Fault = WholeFile::Fault;

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/korvane-regular-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, std::size_t bytes) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is handed to the reader.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    return path;
  }
  std::string dir_;
};

TEST_F(RegularFile, ReadsUpToTheBoundAndRefusesOneByteMore) {
  struct Case {
    std::size_t size;
    std::size_t bound;
    Fault fault;
  } cases[] = {{0, 0, Fault::None},
               {0, 10, Fault::None},
               {10, 10, Fault::None},
               {11, 10, Fault::TooLarge},
               {200000, 200000, Fault::None},  // more than one read's worth
               {200001, 200000, Fault::TooLarge}};
  for (const Case& c : cases) {
    WholeFile f = readRegularFile(write("f", c.size), c.bound);
    EXPECT_EQ(f.fault, c.fault) << c.size << " bytes, bound " << c.bound;
    // A refused file must yield no bytes at all, not the first part up to the bound.
    EXPECT_EQ(f.bytes, c.fault == Fault::None ? std::string(c.size, 'x') : std::string());
  }
}

TEST_F(RegularFile, AMissingFileOrAFolderIsTheSystemsError) {
  WholeFile missing = readRegularFile(dir_ + "/none", 100);
  EXPECT_EQ(missing.fault, Fault::System);
  EXPECT_EQ(missing.error, ENOENT);
  WholeFile folder = readRegularFile(dir_, 100);
  EXPECT_EQ(folder.fault, Fault::System);
  EXPECT_EQ(folder.error, EISDIR);
}

// A FIFO without a writer would block the open (and a read) for good; a device such as
// /dev/zero never ends.
TEST_F(RegularFile, AFifoOrADeviceIsRefusedWithoutWaiting) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_TRUE(korvane::relay::makeFifo(fifo));
  WholeFile f;
  EXPECT_TRUE(korvane::relay::returnsWithoutAWriter(fifo, [&] { f = readRegularFile(fifo, 100); }));
  EXPECT_EQ(f.fault, Fault::NotRegular);
  EXPECT_EQ(readRegularFile("/dev/zero", 100).fault, Fault::NotRegular);
  EXPECT_EQ(readRegularFile("/dev/null", 100).fault, Fault::NotRegular);
}

TEST(SizeText, NamesTheLargestWholeUnit) {
  EXPECT_EQ(korvane::platform::sizeText(4 << 20), "4 MiB");
  // 1536 KiB is 1.5 MiB, not a whole number of MiB, so the smaller unit is used.
  EXPECT_EQ(korvane::platform::sizeText(1536 << 10), "1536 KiB");
  EXPECT_EQ(korvane::platform::sizeText(1000), "1000 bytes");
  EXPECT_EQ(korvane::platform::sizeText(0), "0 bytes");
}

}  // namespace
