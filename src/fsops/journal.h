// The undo journal and snapshots.
//
// Every change a task makes in a granted folder is recorded in undo/<task id>/journal.json,
// with the entries added since it was last written whole as lines of journal.log beside it;
// the old content of a replaced file is kept in undo/<task id>/originals/<key>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "confine/bridge.h"
#include "errors.h"
#include "fsops/messages.h"
#include "util/json.h"

namespace fsops {

// The identity of a file at one moment, to tell later whether it was changed since.
struct Sig {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // seconds * 1e9 + nanoseconds since the epoch
  std::uint64_t ino = 0;

  bool operator==(const Sig&) const = default;
};

namespace entry {
// A file the change created.
struct Create {
  confine::GrantId grant_id;  // empty in journals written before entries named their folder
  std::string path;
  std::vector<std::string> created_dirs;  // relative, shallowest first
  Sig after;
  bool operator==(const Create&) const = default;
};
// A file whose content the change replaced; snapshot is the key of the kept copy.
struct Replace {
  confine::GrantId grant_id;
  std::string path;
  std::vector<std::string> created_dirs;
  std::optional<std::string> snapshot;
  Sig after;
  // The old file as its copy keeps it (the bytes kept, its modification time, its inode): a
  // copy that no longer matches is not whole, and a file that still matches was never replaced.
  // None without a copy, and in entries written before it was recorded.
  std::optional<Sig> before = {};
  bool operator==(const Replace&) const = default;
};
struct Move {
  confine::GrantId grant_id;
  std::string from;
  std::string to;
  std::vector<std::string> created_dirs;
  Sig after;
  bool operator==(const Move&) const = default;
};
// A file moved to the Trash; trashed is its absolute path there.
struct Trash {
  confine::GrantId grant_id;
  std::string path;
  std::string trashed;
  Sig before;
  bool operator==(const Trash&) const = default;
};
}  // namespace entry

// One recorded change; in JSON an object whose "kind" is "create", "replace", "move" or "trash".
using Entry = std::variant<entry::Create, entry::Replace, entry::Move, entry::Trash>;

// The grant id an entry carries (may be empty: then the journal's own grant id applies).
const confine::GrantId& entry_grant_id(const Entry& e);

struct Journal {
  std::string task_id;
  confine::GrantId grant_id;  // the folder of the first change; never changes afterwards
  std::vector<Entry> entries;
  std::uint64_t snapshot_bytes = 0;
  bool undone = false;
  std::uint64_t updated_ms = 0;

  bool operator==(const Journal&) const = default;
};

// A kept copy of a file's old content.
struct Snapshot {
  std::string key;
  std::uint64_t bytes = 0;
};

inline constexpr std::uint64_t kSnapshotFileLimit = 10'485'760;  // 10 MiB, inclusive
inline constexpr std::uint64_t kSnapshotBudget = 209'715'200;    // 200 MiB per task, inclusive

// undo/<task>; bad_task when the task id is not one.
[[nodiscard]] Result<std::string> journal_dir(const std::string& undo_root, std::string_view task);

// The three records of journal.json. Readers ignore unknown keys; read_entry accepts "kind"
// anywhere, a missing grant_id as "" and a missing or null snapshot as none.
std::optional<Sig> read_sig(const jsonx::Json& j);
jsonx::Json write_sig(const Sig& sig);
std::optional<Entry> read_entry(const jsonx::Json& j);
jsonx::Json write_entry(const Entry& e);
// journal.json as text: repeated keys and trailing text refused; nullopt when unreadable.
std::optional<Journal> parse_journal(std::string_view text);
// Compact JSON, keys in their fixed order.
std::string journal_to_json(const Journal& journal);

// The stored journal (journal.json and the lines of journal.log); none when the task has none;
// io "The journal could not be read." when it does not decode.
[[nodiscard]] Result<std::optional<Journal>> read_journal(const std::string& undo_root, std::string_view task);
// Stamps updated_ms and stores the journal (its folder created when missing): a journal that
// only adds one entry to the stored one appends a line to journal.log, anything else (and a log
// as long as the journal) is written whole to journal.json. On the disk when it answers.
[[nodiscard]] Result<void> write_journal(const std::string& undo_root, Journal& journal);

// A journal as it was before a change wrote its entry ahead of making the change, to put it back
// when the change is then not made.
struct JournalMark {
  bool stored = false;  // journal.json was there
  std::size_t entries = 0;
  std::uint64_t snapshot_bytes = 0;
  bool undone = false;
  std::uint64_t updated_ms = 0;
};
JournalMark mark_journal(const std::string& undo_root, const Journal& journal);
// Puts the journal back as marked, in memory and on the disk (removed when it was not there).
[[nodiscard]] Result<void> rewind_journal(const std::string& undo_root, Journal& journal, const JournalMark& mark);

// undo/<task>/originals/<key>; io "Bad snapshot key." unless the key is hexadecimal.
[[nodiscard]] Result<std::string> snapshot_path(const std::string& undo_root, std::string_view task,
                                                std::string_view key);
// Keeps the content of the regular file `abs` as a new snapshot, flushed to the disk, and adds
// its size to journal.snapshot_bytes (in memory). None when the file is over 10 MiB or would
// take the task past its 200 MiB budget.
[[nodiscard]] Result<std::optional<Snapshot>> snapshot_original(const std::string& undo_root, Journal& journal,
                                                                const confine::GrantedFolder& folder,
                                                                const std::string& abs);

// A snapshot made but not yet flushed (keep_original): flush_kept must succeed before the old
// file may be replaced.
struct KeptCopy {
  Snapshot snapshot;
  Sig before;           // as Replace::before
  bool exact = false;   // the snapshot carries before's size and time (else before is not recorded)
  bool linked = false;  // the snapshot is a second name of the old file itself
  sys::Fd file;         // the snapshot's content
  std::string folder;   // the originals folder holding its name
};
// snapshot_original up to its flush. With `may_link` (only for a file that is replaced right
// after) the old file may be kept under the snapshot's name as a hard link instead of a copy.
[[nodiscard]] Result<std::optional<KeptCopy>> keep_original(const std::string& undo_root, Journal& journal,
                                                            const confine::GrantedFolder& folder,
                                                            const std::string& abs, bool may_link);
// Starts the flushes of a kept snapshot's content and of its name among `flushes`.
void flush_kept(const KeptCopy& kept, sys::Together& flushes);

}  // namespace fsops
