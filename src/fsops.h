// File operations of the folder bridge, and the clock and tokens they share.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confine.h"

namespace fsops {

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// 32 lower-case hex characters that differ on every call (SHA-256 over the name, the time, the
// process id, a process-wide counter and a stack address).
std::string unique_token(std::string_view name);

// Opens `abs`, which must be a regular file inside the folder, read-only without following a
// final link or blocking, and checks the descriptor against the folder.
[[nodiscard]] Result<OpenedFile> open_regular(const GrantedFolder& folder, const std::string& abs);

// True for system clutter that listings leave out (.DS_Store, Thumbs.db, desktop.ini,
// .localized), in any letter case.
bool is_ignored_name(std::string_view name);

}  // namespace fsops

// ---- reading and listing ---------------------------------------------------------------------

namespace fsops {

// The kind of a file by its extension.
enum class FileKind { Text, Document, Data, Image, LegacyOffice, Other };

inline constexpr std::array<std::string_view, 71> TEXT_EXTENSIONS = {
    "txt", "md",    "markdown", "csv", "tsv",  "json", "jsonl", "ndjson",     "xml",  "html", "htm",  "yaml",
    "yml", "log",   "ini",      "cfg", "conf", "toml", "env",   "properties", "sql",  "css",  "scss", "less",
    "js",  "mjs",   "cjs",      "jsx", "ts",   "tsx",  "py",    "rb",         "go",   "rs",   "java", "kt",
    "kts", "swift", "c",        "h",   "cc",   "cpp",  "hpp",   "cs",         "php",  "pl",   "sh",   "bash",
    "zsh", "bat",   "ps1",      "r",   "jl",   "lua",  "m",     "scala",      "dart", "do",   "ado",  "sps",
    "sas", "rmd",   "qmd",      "tex", "bib",  "srt",  "vtt",   "ics",        "vcf",  "svg",  "rst"};
inline constexpr std::array<std::string_view, 12> DOCUMENT_EXTENSIONS = {
    "pdf", "docx", "pptx", "xlsx", "xlsm", "rtf", "odt", "odp", "ods", "epub", "eml", "ipynb"};
inline constexpr std::array<std::string_view, 27> DATA_EXTENSIONS = {
    "dta",    "sas7bdat", "xpt",     "sav", "zsav", "parquet", "feather", "arrow", "pkl",
    "pickle", "sqlite",   "sqlite3", "db",  "xls",  "zip",     "tar",     "gz",    "tgz",
    "mp3",    "wav",      "m4a",     "ogg", "flac", "aac",     "mp4",     "mov",   "webm"};
inline constexpr std::array<std::string_view, 12> IMAGE_EXTENSIONS = {"png", "jpg",  "jpeg", "gif",  "webp", "bmp",
                                                                      "tif", "tiff", "heic", "heif", "ico",  "raw"};
inline constexpr std::array<std::string_view, 2> LEGACY_OFFICE_EXTENSIONS = {"doc", "ppt"};

// The text after the last "." of the last name, lower-cased; empty when there is none or the
// only dot starts the name (".bashrc").
std::string extension_of(std::string_view name_or_rel);
FileKind file_kind(std::string_view name_or_rel);
// Milliseconds since the epoch, or none for a time before it (or no valid time at all).
std::optional<std::uint64_t> modified_ms(std::int64_t sec, std::int64_t nsec);

inline constexpr std::uint64_t kMaxReadBytes = 26'214'400;  // 25 MiB
inline constexpr std::size_t kBinarySniff = 8'000;
inline constexpr std::uint64_t kMaxSliceChars = 60'000;
inline constexpr std::uint32_t kMaxListDepth = 3;
inline constexpr std::size_t kListKept = 500;
inline constexpr std::uint64_t kListVisited = 20'000;

// True when one of the first 8,000 bytes is zero.
bool looks_binary(std::string_view bytes);

struct TextSlice {
  std::string text;
  std::uint64_t start = 0, end = 0, total = 0;  // Unicode scalar values
  std::uint64_t size = 0;                       // bytes, as the opened file reported
};

struct StatResult {
  const char* kind = "other";  // "dir", "file" or "other"
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
};

struct ListEntry {
  std::string path;  // relative to the granted folder
  bool dir = false;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> modified_ms;
};

struct ListResult {
  std::vector<ListEntry> entries;
  std::uint64_t total = 0;
  bool ceiling = false;
  std::uint64_t skipped_sensitive = 0;
};

// The file's bytes, at most min(max, 25 MiB).
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes(const Bridge& bridge, std::string_view grant_id,
                                                           std::string_view path, std::uint64_t max);
// Characters [offset, offset + n) of a text file, n = max (0 counts as 1, at most 60,000).
[[nodiscard]] Result<TextSlice> read_text(const Bridge& bridge, std::string_view grant_id, std::string_view path,
                                          std::uint64_t offset, std::uint64_t max);
// Kind, size and time of a path (the folder itself allowed); none when it does not exist.
[[nodiscard]] Result<std::optional<StatResult>> stat(const Bridge& bridge, std::string_view grant_id,
                                                     std::string_view path);
// The entries of a folder, depth 1 to 3 levels (0 counts as 1).
[[nodiscard]] Result<ListResult> list(const Bridge& bridge, std::string_view grant_id, std::string_view path,
                                      std::uint32_t depth);
// Adds the entries of the folder open at `dir` (its real path `abs`, its path below the grant
// `rel`, empty for the granted folder) and, while `level` is below `depth`, those of its
// subfolders, each opened from its parent's descriptor. Reports nothing: what cannot be read is
// left out.
void walk_folder(const GrantedFolder& folder, int dir, const std::string& abs, const std::string& rel,
                 std::uint32_t level, std::uint32_t depth, ListResult& result);

// ---- search ------------------------------------------------------------------------------------

// Folders a search never enters, compared with the folder's lower-cased name.
inline constexpr std::array<std::string_view, 4> SKIPPED_FOLDERS = {".git", "node_modules", ".svn", ".hg"};

inline constexpr std::size_t kMaxQueryChars = 500;
inline constexpr std::uint64_t kMaxSearchFileBytes = 5'242'880;  // 5 MiB
inline constexpr std::size_t kMaxHits = 100;
inline constexpr std::size_t kMaxDocPaths = 200;
inline constexpr std::size_t kMaxHitChars = 200;

struct SearchResult {
  std::vector<std::string> hits;  // "{rel}:{line}: {text}"
  bool more = false;
  std::uint64_t skipped_docs = 0;
  std::uint64_t skipped_sensitive = 0;
  std::vector<std::string> doc_paths;
};

// The bounds of one search walk; tests shorten them or give a clock of their own.
struct SearchBounds {
  std::uint64_t max_files = 5'000;
  std::chrono::steady_clock::duration max_time = std::chrono::seconds(8);
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when empty
  // Threads that read and scan files (the calling thread among them); 0 for one per core, up
  // to 8. The answer is the same for any number: only the calling thread walks and calls `now`.
  unsigned threads = 0;
};

// Lines of the folder's text files that contain the query (matched lower-cased), optionally
// only in files whose name (or relative path, when the glob holds a "/") matches the glob.
[[nodiscard]] Result<SearchResult> search(const Bridge& bridge, std::string_view grant_id, std::string_view query,
                                          const std::optional<std::string>& glob);
[[nodiscard]] Result<SearchResult> search_folder(const GrantedFolder& folder, std::string_view query,
                                                 const std::optional<std::string>& glob,
                                                 const SearchBounds& bounds = {});

}  // namespace fsops

// ---- undo journal and snapshots ------------------------------------------------------------------
//
// Every change a task makes in a granted folder is recorded in undo/<task id>/journal.json,
// with the entries added since it was last written whole as lines of journal.log beside it;
// the old content of a replaced file is kept in undo/<task id>/originals/<key>.

#include <functional>
#include <optional>
#include <variant>
#include <vector>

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
  GrantId grant_id;  // empty in journals written before entries named their folder
  std::string path;
  std::vector<std::string> created_dirs;  // relative, shallowest first
  Sig after;
  bool operator==(const Create&) const = default;
};
// A file whose content the change replaced; snapshot is the key of the kept copy.
struct Replace {
  GrantId grant_id;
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
  GrantId grant_id;
  std::string from;
  std::string to;
  std::vector<std::string> created_dirs;
  Sig after;
  bool operator==(const Move&) const = default;
};
// A file moved to the Trash; trashed is its absolute path there.
struct Trash {
  GrantId grant_id;
  std::string path;
  std::string trashed;
  Sig before;
  bool operator==(const Trash&) const = default;
};
}  // namespace entry

// One recorded change; in JSON an object whose "kind" is "create", "replace", "move" or "trash".
using Entry = std::variant<entry::Create, entry::Replace, entry::Move, entry::Trash>;

// The grant id an entry carries (may be empty: then the journal's own grant id applies).
const GrantId& entry_grant_id(const Entry& e);

struct Journal {
  std::string task_id;
  GrantId grant_id;  // the folder of the first change; never changes afterwards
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

inline constexpr const char* kJournalUnreadable = "The journal could not be read.";
inline constexpr const char* kBadSnapshotKey = "Bad snapshot key.";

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
                                                                const GrantedFolder& folder, const std::string& abs);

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
                                                            const GrantedFolder& folder, const std::string& abs,
                                                            bool may_link);
// Starts the flushes of a kept snapshot's content and of its name among `flushes`.
void flush_kept(const KeptCopy& kept, sys::Together& flushes);

}  // namespace fsops

// ---- writing files with undo ---------------------------------------------------------------------

namespace fsops {

struct WriteResult {
  bool replaced = false;    // a file was there before
  std::uint64_t bytes = 0;  // the new file's size

  bool operator==(const WriteResult&) const = default;
};

inline constexpr const char* kFolderChanged = "The folder changed while saving, so nothing was written.";
inline constexpr const char* kNotChecked = "The file could not be checked after saving.";
// A change that was made, and recorded for undo, but whose folder the disk did not confirm.
inline constexpr const char* kChangedNotSafe =
    "The change was made, but the disk did not confirm it was saved. Undo can still take it back.";
inline constexpr const char* kUndoUnavailable = "This file cannot be kept for Undo. Copy to a new file name instead.";
inline constexpr const char* kWrongFolder = "This task belongs to a different folder.";

// The extended attribute that carries the quarantine value on this system.
inline constexpr const char* kQuarantineAttr = "user.com.apple.quarantine";

// check_task_right with the edit right, on the tasks folder beside the undo folder.
[[nodiscard]] Result<void> check_task_grant(const std::string& undo_root, std::string_view task,
                                            std::string_view grant_id);

// The journal a change of this task in this folder goes to: the stored one, or a new one in
// memory. wrong_folder when the stored journal names another folder and the task has no roots.
[[nodiscard]] Result<Journal> journal_for(const std::string& undo_root, std::string_view task,
                                          std::string_view grant_id);

// Writes `content` to `path` in the folder for the task and records it in the task's journal.
// The entry is written before the file gets its new content, and taken back when it then does
// not: an error means the file is as it was, but for io kChangedNotSafe. With require_snapshot, an existing file whose
// old content cannot be kept is left alone (undo_unavailable). The caller holds the change lock.
[[nodiscard]] Result<WriteResult> save_text_with_undo(const std::string& undo_root, const GrantedFolder& folder,
                                                      std::string_view grant_id, std::string_view task,
                                                      std::string_view path, std::string_view content,
                                                      bool require_snapshot);

// Creates the missing parent folders of the target (each through a checked descriptor of its
// parent) and checks that the target's folder is still where it was resolved. Answers the
// created folders, relative, shallowest first; on failure none are left behind.
[[nodiscard]] Result<std::vector<std::string>> create_dirs_checked(const GrantedFolder& folder,
                                                                   const ConfinedPath& target);

// The folder and last name of an absolute path; none for "/" or a path without a folder.
struct Split {
  std::string dir;
  std::string name;
};
std::optional<Split> split_path(const std::string& path);

// A folder inside the grant, opened for the *at calls: not through a link at its last name, and
// checked afterwards to be exactly `dir` on the grant's device ("refused" kFolderChanged when
// it is not).
[[nodiscard]] Result<sys::Fd> open_checked_dir(const GrantedFolder& folder, const std::string& dir);

// Replaces the regular file (or creates the file) at `real`, all through a checked descriptor of
// its folder: the content goes to a file without a name there (or, where the file system cannot
// make one, a temporary sibling recorded under temporaries_dir_of(undo_root) first), is flushed,
// gets its name, and the folder is flushed. Answers the new file's Sig, taken from the
// descriptor that wrote it. io kChangedNotSafe when the file was replaced but the folder could
// not be flushed. With `mtime`, the new file has that modification time from the moment it is
// in place.
[[nodiscard]] Result<Sig> replace_atomically(const std::string& undo_root, const GrantedFolder& folder,
                                             const std::string& real, std::string_view content,
                                             const struct timespec* mtime = nullptr);

// Where replaces record the names of their temporary files: "temporaries" beside the undo folder.
std::string temporaries_dir_of(const std::string& undo_root);
// Removes the temporary files that recorded replaces left (a crash before their rename), each
// only when it is still a regular file of that name in a folder reached through no link, and
// then their records. Run at launch, under the change lock.
void remove_leftover_temporaries(const std::string& undo_root);

// The last steps of a replace, on a temporary file `tmp_fd`: the quarantine value (taken from
// the old file `old_fd` when there is one), the caller's extra step, and a flush to the disk.
// An errno value on failure.
using ExtraStep = std::function<std::expected<void, int>()>;
std::expected<void, int> finish_temporary(int tmp_fd, int old_fd, const ExtraStep& extra);
// finish_temporary, then the rename of `tmp_name` in the folder `dir_fd` onto `target_name`.
std::expected<void, int> copy_quarantine(int tmp_fd, int dir_fd, const std::string& tmp_name,
                                         const std::string& target_name, int old_fd, const ExtraStep& extra);
// The quarantine value to give a file whose old value is `old`: the flags combined with 0x83
// (unchanged when they hold those bits); nullopt when the value cannot be read.
std::optional<std::string> merged_quarantine(std::string_view old);
// "0083;<seconds in hex>;Talvenmir;"
std::string fresh_quarantine(std::uint64_t seconds);

// Removes the folders (relative) that an operation created, deepest first, when they are
// empty; folders reached through a link are left. Answers how many were removed.
std::uint32_t remove_created_dirs(const GrantedFolder& folder, const std::vector<std::string>& dirs);

// The identity of the path (a final link not followed); none for a folder, a missing path or a
// time before the epoch.
std::optional<Sig> sig_of(const std::string& path);
std::optional<Sig> sig_from_stat(const struct stat& st);

// The bodies of write_text and write_bytes.
[[nodiscard]] Result<WriteResult> write_text(Bridge& bridge, std::string_view grant_id, std::string_view task,
                                             std::string_view path, std::string_view content);
[[nodiscard]] Result<WriteResult> write_bytes(Bridge& bridge, std::string_view grant_id, std::string_view task,
                                              std::string_view path, std::string_view bytes);

// Test seam, never set by the program: before each of these steps of a write the hook is asked
// for an errno value, and a non-zero one makes the step fail with it.
// For `unnamed` (making the file without a name) EOPNOTSUPP stands for a file system that cannot.
enum class WriteStep { xattr_get, xattr_set, sync, rename, journal, unnamed };
using WriteFault = int (*)(WriteStep);
void set_write_fault(WriteFault hook);

}  // namespace fsops

// ---- open and reveal -------------------------------------------------------------------------------

namespace fsops {

// The kinds of file that open hands to their default app, by lower-cased extension.
inline constexpr std::array<std::string_view, 44> OPENABLE_EXTENSIONS = {
    "txt",  "md",   "markdown", "csv",  "tsv",  "json", "log", "pdf",   "docx",    "doc",  "xlsx",
    "xls",  "pptx", "ppt",      "odt",  "ods",  "odp",  "rtf", "png",   "jpg",     "jpeg", "gif",
    "webp", "heic", "heif",     "tif",  "tiff", "bmp",  "svg", "mp3",   "m4a",     "wav",  "mp4",
    "mov",  "zip",  "xml",      "yaml", "yml",  "ics",  "vcf", "pages", "numbers", "key",  "epub"};

inline constexpr const char* kNotOpenable = "This kind of file is not opened from Talvenmir. Use Show in Finder.";

// True when the extension (as extension_of gives it) is one that open accepts.
bool is_openable_extension(std::string_view extension);

// The body of open: the absolute path, every link resolved, of an existing regular file of an
// openable kind inside the granted folder (not the folder itself).
[[nodiscard]] Result<std::string> open(const Bridge& bridge, std::string_view grant_id, std::string_view path);
// The body of reveal: the absolute path of an existing entry of the granted folder (the folder
// itself for "" or "."), a final link shown as the link.
[[nodiscard]] Result<std::string> reveal(const Bridge& bridge, std::string_view grant_id, std::string_view path);

}  // namespace fsops

// ---- edit, copy, move and trash ------------------------------------------------------------------

#include <ctime>
#include <expected>

namespace fsops {

inline constexpr std::uint64_t kMaxEditBytes = 26'214'400;  // 25 MiB, inclusive
inline constexpr std::uint64_t kMaxCopyBytes = 67'108'864;  // 64 MiB, inclusive

inline constexpr const char* kSamePath = "The source and the destination are the same path.";
inline constexpr const char* kMovedNotChecked = "The moved file could not be checked.";
inline constexpr const char* kTrashFailed = "The file could not be moved to the Trash, so it stays where it is.";
// Never raised by our own Trash, which always knows the place; kept for a desktop service that
// might not say.
inline constexpr const char* kTrashSilent = "The Trash did not say where the file went.";

// The bodies of edit_text, copy_file, move_file and trash; each holds the change lock for its
// whole run and records one journal entry on success.
[[nodiscard]] Result<WriteResult> edit_text(Bridge& bridge, std::string_view grant_id, std::string_view task,
                                            std::string_view path, std::string_view old_text,
                                            std::string_view new_text);
[[nodiscard]] Result<WriteResult> copy_file(Bridge& bridge, std::string_view task, std::string_view from_grant,
                                            std::string_view from, std::string_view to_grant, std::string_view to);
[[nodiscard]] Result<void> move_file(Bridge& bridge, std::string_view grant_id, std::string_view task,
                                     std::string_view from, std::string_view to,
                                     const std::optional<std::string>& to_grant);
[[nodiscard]] Result<void> trash(Bridge& bridge, std::string_view grant_id, std::string_view task,
                                 std::string_view path);

// Renames `from_name` in the folder `from_dir` to `to_name` in the folder `to_dir`, never over
// anything that is there (EEXIST then). The file system makes that promise where it can
// (RENAME_NOREPLACE); one that cannot gets a check that the name is free just before a plain
// rename. The errno value on failure.
std::expected<void, int> rename_noreplace(int from_dir, const std::string& from_name, int to_dir,
                                          const std::string& to_name);
// Flushes both folders of a rename to the disk (once when they are the same folder). The errno
// value on failure.
std::expected<void, int> sync_renamed(int from_dir, int to_dir);

// ---- the Trash -----------------------------------------------------------------------------------
//
// The freedesktop.org Trash: a file of the user's data folder's file system goes to the home
// Trash ($XDG_DATA_HOME/Trash, beside the app data folder); a file of another file system goes
// to that file system's own Trash ($topdir/.Trash/$uid or $topdir/.Trash-$uid), never copied
// across. Each item gets info/<name>.trashinfo (its original path and the deletion date) and
// lies in files/<name>.

// The home Trash of the data folder that holds the app data folder.
std::string home_trash_dir(const std::string& app_data_dir);

// Called with the absolute path an item will have in the Trash just before it is moved there
// (again with another path when that name is taken at the last moment); an error leaves the item
// where it is and is answered as it is.
using BeforeTrash = std::function<Result<void>(const std::string& trashed)>;

// Moves the entry `abs` of the granted folder (a final link as the link itself) into the Trash,
// through a checked descriptor of its folder, and flushes both folders. Answers the absolute
// path where it now lies. bad_name when the path is not UTF-8; io kChangedNotSafe when it moved
// but a folder could not be flushed; trash_failed for every other failure, which changes
// nothing.
[[nodiscard]] Result<std::string> move_to_trash(const std::string& home_trash, const GrantedFolder& folder,
                                                const std::string& abs, const BeforeTrash& before = {});
// The same for the entry `name` of the open folder `dir_fd` whose absolute path is `dir`.
[[nodiscard]] Result<std::string> move_to_trash_at(const std::string& home_trash, int dir_fd, const std::string& dir,
                                                   const std::string& name, const BeforeTrash& before = {});

// Several entries of granted folders moved to the Trash at once, each answered as move_to_trash
// would: every description is flushed (together) before any item moves, and every folder an
// item left or entered is flushed once before the answers.
struct TrashItem {
  const GrantedFolder* folder;
  std::string abs;
};
std::vector<Result<std::string>> move_many_to_trash(const std::string& home_trash, const std::vector<TrashItem>& items);

// "file://" and the path percent-escaped; bad_name when the path is not UTF-8.
[[nodiscard]] Result<std::string> file_url(std::string_view path);
// The path with every byte but A-Z a-z 0-9 - _ . ~ ! * ' ( ) and "/" written as %XX.
std::string escape_path(std::string_view path);
// The name of the n-th try (1, 2, ...) for an item called `name` in a Trash whose names may be
// at most `limit` bytes: the name itself, then stem.n.ext; cut at a UTF-8 boundary to fit,
// keeping the extension where it is short enough.
std::string trash_name(std::string_view name, unsigned n, std::size_t limit);
// The content of a .trashinfo file: the escaped path and the local deletion time.
std::string trash_info(std::string_view path, std::time_t deleted);
// The original path a .trashinfo text names (its first "Path=" line, percent-escapes decoded);
// none when it names none or an escape is broken.
std::optional<std::string> trash_info_path(std::string_view text);

// Test seam, never set by the program: before each of these steps the hook is asked for an
// errno value, and a non-zero one makes the step fail with it. For `noreplace` the value stands
// for the answer of the RENAME_NOREPLACE call itself (EINVAL: the file system cannot do it).
enum class MoveStep { noreplace, trash_info };
using MoveFault = int (*)(MoveStep);
void set_move_fault(MoveFault hook);

}  // namespace fsops

// ---- undo, journal summary, snapshot and the task sweep -------------------------------------------

#include <map>
#include <memory>

namespace fsops {

inline constexpr const char* kJournalNotWritten = "The journal could not be written.";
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
[[nodiscard]] Result<UndoReport> undo(Bridge& bridge, std::string_view task);
// The body of journal: the summary, or none when the task has no journal or no entries. Takes
// no lock and checks no right.
[[nodiscard]] Result<std::optional<JournalSummary>> journal(const Bridge& bridge, std::string_view task);
// The body of snapshot: keeps a copy of a regular file of one of the task's roots (either right)
// and writes the journal, also when no copy could be kept (none then). Holds the change lock.
[[nodiscard]] Result<std::optional<SnapshotResult>> snapshot(Bridge& bridge, std::string_view grant_id,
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
void sweep_tasks(std::shared_ptr<Bridge> bridge);
// One sweep of the undo folder and its sibling tasks folder at the time `now`; the caller holds
// the change lock.
void sweep_tasks_at(const std::string& undo_root, std::uint64_t now);

}  // namespace fsops
