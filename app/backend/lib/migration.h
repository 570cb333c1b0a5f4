#pragma once
// The start-up migration of the former product's data folders and autostart value.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/outcome.h"

namespace korvane {

struct MigrationRow {
  std::string baseVariable;  // "APPDATA", "LOCALAPPDATA", "USERPROFILE"
  std::string former;        // below the base, "/"-separated
  std::string current;
};

// The three rows, in order.
const std::vector<MigrationRow>& migrationRows();

// Copies a folder tree: folders (not links to folders) recursively, everything else as a file
// that overwrites the target; a file that cannot be copied is skipped silently. The first error
// of creating or listing a folder ends the copy; what was copied stays.
Outcome<bool> copy_dir_all(const std::string& source, const std::string& target);

// Copies each row's former folder to its new folder when the former is a folder and nothing is
// at the new path. The copy goes to a temporary sibling that is renamed to the new folder only
// when the whole copy succeeded, so that a failed copy is tried again at the next start. A failure
// writes "copying FORMER failed: ERROR" on `err`. `base` gives a row's base folder (none: skip).
void migrate_data_folders(const std::function<std::optional<std::string>(const std::string&)>& base,
                          std::ostream& err);

// The registry operations the autostart migration needs.
struct AutostartStore {
  // Exit code 0 when the former value exists; none when the query cannot be run.
  std::function<bool()> formerValueExists;
  std::function<void()> deleteFormerValue;
  // Sets the current autostart value; true when it was written.
  std::function<bool()> setCurrentValue;
};

// Replaces a former autostart value by the current one: the current value is written first and
// the former one deleted only when that succeeded, so that a failure never loses autostart.
void migrate_autostart(const AutostartStore& store);

}  // namespace korvane
