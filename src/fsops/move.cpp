// Moving a file inside one granted folder, and putting a file in the Trash, each recorded in the
// task's journal with an entry of its own.
//
// Both renames happen through checked descriptors of the folders involved, and a move never
// replaces what is at its destination: the file system refuses that itself (RENAME_NOREPLACE),
// so "exists" is a promise rather than the result of a check that something could undercut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "confine.h"
#include "fsops.h"
#include "util/sys_calls.h"
#include "util/text.h"

using confine::Bridge;

namespace fsops {

// ---- test seam ------------------------------------------------------------------------------

namespace {
std::atomic<MoveFault> g_move_fault{nullptr};
}  // namespace

void set_move_fault(MoveFault hook) { g_move_fault.store(hook); }

int move_fault(MoveStep step) {
  MoveFault hook = g_move_fault.load();
  return hook ? hook(step) : 0;
}

// ---- renames that never replace -------------------------------------------------------------

std::expected<void, int> rename_noreplace(int from_dir, const std::string& from_name, int to_dir,
                                          const std::string& to_name) {
  int err = move_fault(MoveStep::noreplace);
  if (err == 0) {
    auto renamed = sys::renameat(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE);
    if (renamed) return {};
    err = renamed.error();
  }
  // EINVAL and ENOSYS: the file system (or kernel) cannot make the promise. Look just before the
  // plain rename, which is as close as it can be done there.
  if (err != EINVAL && err != ENOSYS) return std::unexpected(err);
  auto there = sys::fstatat(to_dir, to_name, AT_SYMLINK_NOFOLLOW);
  if (there) return std::unexpected(EEXIST);
  if (there.error() != ENOENT) return std::unexpected(there.error());
  return sys::renameat(from_dir, from_name, to_dir, to_name);
}

std::expected<void, int> sync_renamed(int from_dir, int to_dir) {
  struct stat a {
  }, b{};
  if (::fstat(from_dir, &a) != 0 || ::fstat(to_dir, &b) != 0) return std::unexpected(errno);
  if (auto synced = sys::sync_folder(to_dir); !synced) return synced;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return {};
  return sys::sync_folder(from_dir);
}

namespace {

std::string exists_message(const std::string& rel) {
  return "The destination already exists: " + rel + ". Choose another name.";
}

bool entry_exists(const std::string& abs) { return sys::lstat(abs).has_value(); }

}  // namespace

// ---- move_file --------------------------------------------------------------------------------

Result<void> move_file(Bridge& bridge, std::string_view grant_id, std::string_view task, std::string_view from,
                       std::string_view to, const std::optional<std::string>& to_grant) {
  std::lock_guard change(bridge.change_lock);
  if (to_grant && *to_grant != grant_id) {
    return fail("cross_folder_move", kCrossFolderMove);
  }
  TV_TRY(right, check_task_grant(bridge.undo_root, task, grant_id));
  TV_TRY(folder, confine::resolve_grant(bridge, grant_id));

  TV_TRY(source, confine::resolve_confined(folder, from));
  TV_TRY(target, confine::resolve_confined(folder, to, confine::Resolve::AllowMissing));
  if (source.rel == target.rel) return fail("same", kSamePath);
  if (text::to_lower(source.rel) == text::to_lower(target.rel)) {
    return fail("case_only", "A rename that only changes capital letters is not supported yet.");
  }

  TV_TRY(st, as_result(sys::lstat(source.abs)));
  if (S_ISDIR(st.st_mode)) return fail("folder_move", kFolderMove);
  if (source.is_link) {
    if (auto followed = sys::stat(source.real); followed && S_ISDIR(followed->st_mode)) {
      return fail("folder_move", kFolderMove);
    }
  }
  if (target.exists || entry_exists(target.abs)) return fail("exists", exists_message(target.rel));
  // A link moves as the link itself, so a relative one means something else from its new place.
  TV_CHECK(confine::check_moved_link(folder, source, target));

  TV_TRY(journal, journal_for(bridge.undo_root, right));
  const JournalMark mark = mark_journal(bridge.undo_root, journal);

  // The identity the file has now is the one it has where it goes (a rename changes neither
  // size, time nor inode). The journal names the move, and the folders it makes, before any of
  // it is made (see save_text_with_undo).
  auto from_parts = split_path(source.abs);
  auto to_parts = split_path(target.abs);
  if (!from_parts || !to_parts) return fail("io", kNoFolder);
  auto after = sig_of(source.abs);
  if (!after) return fail("io", kMovedNotChecked);
  journal.entries.emplace_back(entry::Move{std::string(grant_id), source.rel, target.rel, target.missing, *after});
  journal.undone = false;
  if (auto w = write_journal(bridge.undo_root, journal); !w) {
    (void)rewind_journal(bridge.undo_root, journal, mark);
    return std::unexpected(std::move(w.error()));
  }

  std::vector<std::string> created;
  auto give_up = [&](BridgeError e) -> Result<void> {
    (void)rewind_journal(bridge.undo_root, journal, mark);
    remove_created_dirs(folder, created);
    return std::unexpected(std::move(e));
  };
  auto made = create_dirs_checked(folder, target);
  if (!made) return give_up(std::move(made.error()));
  created = std::move(*made);

  auto from_dir = open_checked_dir(folder, from_parts->dir);
  if (!from_dir) return give_up(std::move(from_dir.error()));
  auto to_dir = open_checked_dir(folder, to_parts->dir);
  if (!to_dir) return give_up(std::move(to_dir.error()));
  // Still the file whose identity was recorded.
  if (auto still = sys::fstatat(from_dir->get(), from_parts->name, AT_SYMLINK_NOFOLLOW);
      !still || sig_from_stat(*still) != after) {
    return give_up(BridgeError("io", kMovedNotChecked));
  }
  // Something may have appeared while the folders were made.
  if (sys::fstatat(to_dir->get(), to_parts->name, AT_SYMLINK_NOFOLLOW)) {
    return give_up(BridgeError("exists", exists_message(target.rel)));
  }
  // A link is renamed as the link itself; rename never follows a final link.
  if (auto moved = rename_noreplace(from_dir->get(), from_parts->name, to_dir->get(), to_parts->name); !moved) {
    if (moved.error() == EEXIST) return give_up(BridgeError("exists", exists_message(target.rel)));
    return give_up(BridgeError::from_io(moved.error()));
  }
  if (!sync_renamed(from_dir->get(), to_dir->get())) return fail("io", kChangedNotSafe);
  return {};
}

// ---- trash ------------------------------------------------------------------------------------

Result<void> trash(Bridge& bridge, std::string_view grant_id, std::string_view task, std::string_view path) {
  std::lock_guard change(bridge.change_lock);
  TV_TRY(right, check_task_grant(bridge.undo_root, task, grant_id));
  TV_TRY(folder, confine::resolve_grant(bridge, grant_id));
  TV_TRY(target, confine::resolve_confined(folder, path));

  // A link the path resolution accepted goes to the Trash as the link; what it points to stays.
  TV_TRY(st, as_result(sys::lstat(target.abs)));
  if (S_ISDIR(st.st_mode)) {
    return fail("folder_trash", kFolderTrash);
  }
  auto before = sig_of(target.abs);
  if (!before) return fail("not_found", "Not found: " + target.rel + ".");

  TV_TRY(journal, journal_for(bridge.undo_root, right));
  const JournalMark mark = mark_journal(bridge.undo_root, journal);

  // The journal names the item's place in the Trash before it goes there (see
  // save_text_with_undo).
  bool recorded = false;
  auto record = [&](const std::string& trashed) -> Result<void> {
    journal.entries.resize(mark.entries);
    journal.entries.emplace_back(entry::Trash{std::string(grant_id), target.rel, trashed, *before});
    journal.undone = false;
    recorded = true;
    return write_journal(bridge.undo_root, journal);
  };
  auto trashed = move_to_trash(bridge.home_trash, folder, target.abs, record);
  if (!trashed && recorded && trashed.error().message != kChangedNotSafe) {
    // The item stayed where it was: its entry goes again.
    (void)rewind_journal(bridge.undo_root, journal, mark);
  }
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  return {};
}

}  // namespace fsops
