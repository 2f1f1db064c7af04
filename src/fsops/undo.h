// Undo, the journal summary, snapshots and the task sweep.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confine/bridge.h"
#include "errors.h"
#include "fsops/messages.h"
#include "util/sys.h"

namespace fsops {

// Tasks untouched for longer than this (30 days) lose their undo data and roots at launch.
inline constexpr std::uint64_t kTaskMaxAgeMs = 2'592'000'000;

// A change undo could not reverse: the display path and why ("missing", "changed", "no_copy"
// or "error").
struct UndoLeftover {
  std::string path;
  std::string reason;
  bool operator==(const UndoLeftover&) const = default;
};

struct UndoReport {
  std::uint32_t restored = 0;         // replaced files restored, moved and trashed files put back
  std::uint32_t removed_files = 0;    // files the task created, now in the Trash
  std::uint32_t removed_folders = 0;  // empty folders taken back
  std::vector<UndoLeftover> left;     // newest change first
};

struct MovedFile {
  std::string from;
  std::string to;
  bool operator==(const MovedFile&) const = default;
};

// What a task's journal records, every path shown with its root's label in front when the
// change's folder is one of the task's roots.
struct JournalSummary {
  std::vector<std::string> created_files;
  std::vector<std::string> replaced_files;
  std::vector<MovedFile> moved_files;
  std::vector<std::string> created_folders;  // each once, in order of first appearance
  std::vector<std::string> trashed_files;
  bool undone = false;
  std::vector<std::string> without_copy;
  std::uint64_t snapshot_bytes = 0;
};

struct SnapshotResult {
  std::string key;
  std::uint64_t bytes = 0;
};

// The body of undo: reverses the task's changes newest first, each only while the file is as
// the change left it, and never over anything that has taken a file's old place. Holds the
// change lock.
[[nodiscard]] Result<UndoReport> undo(confine::Bridge& bridge, std::string_view task);
// The body of journal: the summary, or none when the task has no journal or no entries. Takes
// no lock and checks no right.
[[nodiscard]] Result<std::optional<JournalSummary>> journal(const confine::Bridge& bridge, std::string_view task);
// The folder (grant id) the task's stored journal is held to, none without a journal; what the
// Bridge reads journals with when roots are bound.
[[nodiscard]] Result<std::optional<confine::GrantId>> journal_folder(const std::string& undo_root,
                                                                     std::string_view task);
// The body of snapshot: keeps a copy of a regular file of one of the task's roots (either right)
// and writes the journal, also when no copy could be kept (none then). Holds the change lock.
[[nodiscard]] Result<std::optional<SnapshotResult>> snapshot(confine::Bridge& bridge, std::string_view grant_id,
                                                             std::string_view task, std::string_view path);

// The trashed item of a Trash entry, when `trashed` lies directly in the files/ folder of one of
// this user's Trash folders: the home Trash of the app data folder, or the .Trash/<uid> or
// .Trash-<uid> folder at the top of the item's volume. Its folders are open, checked to be real
// folders of this user.
struct TrashSlot {
  sys::Fd trash;  // the Trash folder
  sys::Fd files;  // its files/ folder
  std::string name;
  std::string top;  // the top folder of the volume of a volume's Trash; empty for the home Trash
};
enum class TrashSlotError { not_a_trash, missing, failed };
std::expected<TrashSlot, TrashSlotError> open_trash_slot(const std::string& home_trash, const std::string& trashed);

// The body of the task sweep's thread: under the change lock, removes the temporary files crashed
// replaces left and the data of every task untouched for more than 30 days. Reports nothing.
void sweep_tasks(std::shared_ptr<confine::Bridge> bridge);
// One sweep of the undo folder and its sibling tasks folder at the time `now`; the caller holds
// the change lock.
void sweep_tasks_at(const std::string& undo_root, std::uint64_t now);

}  // namespace fsops
