#pragma once
// FileReplacement: a file written in full beside the file it replaces and renamed over it only
// when complete, so that the path names either the old file or the whole new one, never a partial
// one (a full disk, a size limit or a crash leaves the old file as it was).
//
// The temporary file is created with O_CREAT|O_EXCL|O_NOFOLLOW under a fresh name in the folder of
// the file the target names: a link at the target is followed to its end first, so that the link
// stays and its file is replaced; nothing that already lies at a temporary name (a stale file, a
// planted link) is ever opened. The one shared implementation for every program's file writes.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::platform {

class FileReplacement {
 public:
  // Creates the temporary file for target. An existing target's permission bits are given to the
  // new file; a new one gets `mode` (less the umask). ok() tells whether it worked.
  explicit FileReplacement(const std::string& target, mode_t mode = 0666);
  // Removes the temporary file unless it was committed.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The temporary file's descriptor, -1 once committed or abandoned.
  int fd() const { return fd_; }
  // The errno of the step that failed, 0 while none did.
  int error() const { return error_; }
  // The file that the rename replaces (the target with its links followed), and the temporary one.
  const std::string& finalPath() const { return final_; }
  const std::string& tempPath() const { return temp_; }

  // Appends all of data to the temporary file (retrying short writes); false with error() set.
  bool write(const void* data, std::size_t size);
  bool write(std::string_view text) { return write(text.data(), text.size()); }
  // Flushes the file to the disk, closes it and renames it over the target. False with error()
  // set when any step fails: the temporary file is then removed and the target is untouched.
  bool commit();
  // Closes and removes the temporary file (the destructor does the same).
  void abandon();

 private:
  std::string final_;
  std::string temp_;
  int fd_ = -1;
  int error_ = 0;
};

// Replaces the file at target with exactly these bytes through a FileReplacement. Returns 0, or
// the errno of the step that failed (the target then unchanged).
int replaceFileContents(const std::string& target, std::string_view bytes, mode_t mode = 0666);

// Writes all of data to the descriptor, retrying short and interrupted writes. Returns 0 or errno.
int writeAllTo(int fd, const void* data, std::size_t size);

}  // namespace korvane::platform
