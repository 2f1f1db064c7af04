// The managed state of the folder bridge and the grants it holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "confine/locks.h"
#include "errors.h"
#include "util/sys.h"

namespace confine {

// The id of a granted folder: exactly 32 characters of 0-9 a-f.
using GrantId = std::string;

// One recorded folder, as stored in grants.json.
struct Grant {
  std::string path;  // canonical absolute path when it was recorded
  std::string name;  // display name: the last name of the path, or "Folder"
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t created_ms = 0;

  bool operator==(const Grant&) const = default;
};

using GrantMap = std::map<GrantId, Grant>;

// A grant checked on disk for one operation: the canonical path as it is now.
struct GrantedFolder {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  // The descriptor (O_PATH) of the folder that the check found, shared by the copies: paths are
  // resolved from it. Empty for a folder known only by its path and identity.
  std::shared_ptr<const sys::Fd> fd;
};

// Reads the folder (grant id) a task's undo journal is held to: none when the task has no
// journal. The journal belongs to the file operations, a layer above this one, so whoever makes
// the Bridge hands their reader in (fsops::journal_folder).
using JournalFolder = Result<std::optional<GrantId>> (*)(const std::string& undo_root, std::string_view task);

// The managed state of the folder bridge (argument name "bridge").
class Bridge {
 public:
  // Without `home_trash`, the home Trash is the one beside the app data folder, as it is in the
  // user's data folder.
  Bridge(std::string grants_file, GrantMap grants, std::string undo_root, JournalFolder journal_folder,
         std::string home_trash = {});
  // Reads grants.json in the app data folder (no grants when it is missing or unreadable in any
  // way; the file is left as it is) and builds the state around it.
  static std::shared_ptr<Bridge> load(const std::string& app_data_dir, JournalFolder journal_folder,
                                      std::string home_trash = {});

  // Absolute path of grants.json; its folder is the app data folder.
  const std::string grants_file;
  // The app data folder joined with "undo".
  const std::string undo_root;
  // Binding roots checks a task's journal through it.
  const JournalFolder journal_folder;
  // The user's home Trash (the platform's), where trashed files of its file system go.
  const std::string home_trash;
  // Guards no data: held for the whole body of every command that changes a granted folder, a
  // task's roots, a journal or a snapshot, and by the task sweep.
  locking::RankedMutex change_lock{BridgeLock::Change};

  // The folder that holds grants.json.
  std::string app_data_dir() const;

  // A copy of every grant, taken under the grants lock.
  GrantMap grants() const;
  // A copy of one grant, looked up by the exact id text.
  std::optional<Grant> find_grant(std::string_view id) const;

  // Changes the grants: `edit(GrantMap& copy)` works on a copy of the map and answers Result<T>.
  // On success the copy is written to grants.json and then replaces the map; on any failure the
  // grants in memory stay as they were. Changes are serialised among themselves, while readers
  // only wait for the final swap.
  template <class Edit>
  auto update_grants(Edit&& edit) -> decltype(edit(std::declval<GrantMap&>()));

 private:
  void replace_grants(GrantMap next);
  [[nodiscard]] Result<void> write_copy(const GrantMap& next) const;

  mutable locking::Guarded<GrantMap> grants_;                    // the grants lock
  locking::RankedMutex writer_mutex_{BridgeLock::GrantsWriter};  // one change of the grants at a time
};

template <class Edit>
auto Bridge::update_grants(Edit&& edit) -> decltype(edit(std::declval<GrantMap&>())) {
  std::lock_guard writer(writer_mutex_);
  GrantMap copy = grants();
  auto outcome = edit(copy);
  if (!outcome) return outcome;
  TV_CHECK(write_copy(copy));
  replace_grants(std::move(copy));
  return outcome;
}

}  // namespace confine
