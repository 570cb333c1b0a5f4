/*
 * Carries a user's data and autostart over from the former names at start-up. Folder trees are
 * copied row by row and the former ones stay in place, while the autostart value is replaced. A
 * row that fails is reported and the next one still runs. The tree is built by copy_dir_all under
 * a temporary name and then renamed, so a half-made copy does not appear at the new path.
 */
#include "app/backend/lib/migration.h"

#include <unistd.h>

#include <filesystem>

#include "platform/ipc/local_socket.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

std::string errorText(const std::error_code& ec) { return ipc::systemErrorText(ec.value()); }

}  // namespace

const std::vector<MigrationRow>& migrationRows() {
  static const std::vector<MigrationRow> rows = {
      {"APPDATA", "app.brimvale.desktop", "app.korvane.desktop"},
      {"LOCALAPPDATA", "app.brimvale.desktop", "app.korvane.desktop"},
      {"USERPROFILE", "Documents/Brimvale", "Documents/Korvane"},
  };
  return rows;
}

Outcome<bool> copy_dir_all(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Outcome<bool>::failure(errorText(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return Outcome<bool>::failure(errorText(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Outcome<bool>::failure(errorText(ec));
    const fs::directory_entry& entry = *it;
    fs::path to = fs::path(target) / entry.path().filename();
    std::error_code typeError;
    // Does not follow links, so a link to a folder takes the file branch instead of being walked,
    // and link loops cannot trap the recursion.
    fs::file_status status = entry.symlink_status(typeError);
    if (typeError) return Outcome<bool>::failure(errorText(typeError));
    if (fs::is_directory(status)) {
      Outcome<bool> sub = copy_dir_all(entry.path().string(), to.string());
      if (!sub.ok()) return sub;
    } else {
      std::error_code copyError;  // a file that cannot be copied is skipped
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, copyError);
    }
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; its error
  // has to be picked up here.
  if (ec) return Outcome<bool>::failure(errorText(ec));
  return Outcome<bool>::success(true);
}

void migrate_data_folders(const std::function<std::optional<std::string>(const std::string&)>& base,
                          std::ostream& err) {
  for (const MigrationRow& row : migrationRows()) {
    std::optional<std::string> root = base(row.baseVariable);
    if (!root) continue;
    fs::path former = fs::path(*root) / row.former;
    fs::path current = fs::path(*root) / row.current;
    std::error_code ec;
    if (!fs::is_directory(former, ec)) continue;  // follows links
    std::error_code lookup;                       // a failed look-up counts as nothing there
    fs::file_status there = fs::symlink_status(current, lookup);
    if (!lookup && there.type() != fs::file_type::not_found) continue;
    // Copy beside the new folder first; a copy left by an earlier failed start is ours to drop.
    fs::path partial = current;
    // Appends to the last name, where /= would make a child: Documents/Korvane becomes
    // Documents/Korvane.migrating.
    partial += ".migrating";
    std::error_code dropError;
    // copy_dir_all overwrites but does not delete, so stale files of a leftover copy would
    // otherwise reach the new folder.
    fs::remove_all(partial, dropError);
    Outcome<bool> copied = copy_dir_all(former.string(), partial.string());
    if (copied.ok()) {
      std::error_code renameError;
      fs::rename(partial, current, renameError);
      if (!renameError) continue;
      // A failed rename shares the clean-up and the message below with a failed copy.
      copied = Outcome<bool>::failure(errorText(renameError));
    }
    fs::remove_all(partial, dropError);
    err << "copying " << former.string() << " failed: " << copied.error() << "\n";
  }
  err.flush();
}

void migrate_autostart(const AutostartStore& store) {
  // An unset callback counts as a "no", so nothing is written or deleted without both of these.
  if (!store.formerValueExists || !store.formerValueExists()) return;
  if (!store.setCurrentValue || !store.setCurrentValue()) return;
  if (store.deleteFormerValue) store.deleteFormerValue();
}

}  // namespace korvane
