// Confinement of the folder bridge: folder grants, paths confined to a granted folder, the
// sensitive-name rules and the ids shared by the bridge.
//
// Lock order wherever several are held: the folder-request lock, Bridge::change_lock, the
// grants writer lock (inside Bridge::update_grants), the grants lock, scheduled::SCHEDULES_LOCK.
// The grants lock is only ever held to copy or swap the map, never across disk I/O, so a granted
// folder on a hung network mount cannot stall every other command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "errors.h"
#include "util/sys.h"

namespace shell {
class Platform;
}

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

// The managed state of the folder bridge (argument name "bridge").
class Bridge {
 public:
  Bridge(std::string grants_file, GrantMap grants, std::string undo_root);
  // Reads grants.json in the app data folder (no grants when it is missing or unreadable in any
  // way; the file is left as it is) and builds the state around it.
  static std::shared_ptr<Bridge> load(const std::string& app_data_dir);

  // Absolute path of grants.json; its folder is the app data folder.
  const std::string grants_file;
  // The app data folder joined with "undo".
  const std::string undo_root;
  // Guards no data: held for the whole body of every command that changes a granted folder, a
  // task's roots, a journal or a snapshot, and by the task sweep.
  std::mutex change_lock;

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

  mutable std::mutex grants_mutex_;  // the grants lock
  GrantMap grants_;
  std::mutex writer_mutex_;  // one change of the grants at a time
};

// A path named relative to a granted folder, checked on disk.
struct ConfinedPath {
  std::string real;  // every link resolved, the final name included
  std::string abs;   // links before the final name resolved, the final name as named
  std::string rel;   // the names joined with "/", or "."
  std::vector<std::string> names;
  std::vector<std::string> missing;  // with allow_missing: "a", "a/b" of folders not there yet
  bool exists = true;
  bool is_link = false;
  // When it exists: an O_PATH descriptor of what was resolved (every link followed), and of the
  // final link itself when the last name is one that was followed (without follow_last, `fd` is
  // the link). Commands act on these, not on the texts above.
  sys::Fd fd;
  sys::Fd link;
  struct stat st {};  // the status of `fd`, read when it was reached
};

// A file opened read-only by the confinement layer, with its status.
struct OpenedFile {
  sys::Fd fd;
  struct stat st {};
};

namespace confine {

// ---- ids -------------------------------------------------------------------------------------

// True when every character is A-Z, a-z, 0-9, "-" or "_" (and for the empty text).
bool is_id_text(std::string_view text);

// A task id: 1 to 80 characters that pass is_id_text.
inline bool is_task_id(std::string_view text) { return !text.empty() && text.size() <= 80 && is_id_text(text); }

// Exactly 32 characters of 0-9 a-f.
bool is_grant_id(std::string_view text);

// ---- messages --------------------------------------------------------------------------------

inline constexpr const char* kNoGrant = "This folder is not available to Talvenmir. Choose it again.";
inline constexpr const char* kFolderGone = "The chosen folder is no longer there. Choose it again.";
inline constexpr const char* kGrantsNotSaved = "The folders could not be saved.";
inline constexpr const char* kNoHome = "The home folder could not be found.";
inline constexpr const char* kSensitive = "Talvenmir skips this file to protect passwords and keys.";
inline constexpr const char* kLinkOutside =
    "That path goes through a link that leads outside the chosen folder, so it cannot be used.";
inline constexpr const char* kLinkLeavesFolder =
    "That link would lead outside the chosen folder from its new place, so it cannot be moved there.";
inline constexpr const char* kOtherDisk = "That path is on another disk, outside the chosen folder.";
inline constexpr const char* kOpenedOutside = "The opened file is outside the chosen folder.";
inline constexpr const char* kTooLargeToRead = "The file is too large to read.";

// ---- grants.json -----------------------------------------------------------------------------

// Decodes grants.json: an object of GrantId -> {path, name, dev, ino, created_ms}. A repeated
// grant id keeps the later value; a repeated, missing or mistyped field, or text after the
// object, makes the whole file unreadable (nullopt).
std::optional<GrantMap> parse_grants(std::string_view text);
// The grants read from a file: empty when it is missing or does not decode.
GrantMap load_grants(const std::string& grants_file);
// The pretty text of grants.json ("{}" when empty, no final newline); io "The folders could not
// be saved." when a path or name is not valid UTF-8.
[[nodiscard]] Result<std::string> grants_json(const GrantMap& grants);
// Writes grants.json (creating its folder with its parents), flushed before it replaces the old
// file.
[[nodiscard]] Result<void> write_grants(const Bridge& bridge, const GrantMap& grants);

// ---- grants on disk --------------------------------------------------------------------------

// The grant's folder as it is now, or no_grant / folder_gone.
[[nodiscard]] Result<GrantedFolder> resolve_grant(const Bridge& bridge, std::string_view id);
// The folder at `path` (a link is not followed and is no folder), with the given identity when
// one is given; folder_gone otherwise.
[[nodiscard]] Result<GrantedFolder> check_folder(
    const std::string& path, std::optional<std::pair<std::uint64_t, std::uint64_t>> dev_ino = std::nullopt);
// True when folder a is folder b or lies inside it, judged by device and inode.
bool is_within(const std::string& a, const std::string& b);
// True when both paths resolve to the same device and inode.
bool same_file(const std::string& a, const std::string& b);
// "~", "~/x/y" or the full path; invalid UTF-8 shown as U+FFFD.
std::string path_hint(const std::string& path, const std::string& home);
// The user's home folder from the shell's path resolver; io "The home folder could not be
// found." when there is none.
[[nodiscard]] Result<std::string> home_dir(shell::Platform& platform);

// ---- grant command bodies --------------------------------------------------------------------

struct FolderInfo {
  std::optional<std::string> name;
  bool available = false;
};
struct GrantInfo {
  GrantId grant_id;
  std::string name;
  std::string path_hint;
  bool available = false;
};
struct GrantOverlap {
  GrantId grant_id;
  std::string relation;  // "inside", "contains" or "same"
};

FolderInfo folder_info(const Bridge& bridge, std::string_view id);
std::vector<GrantInfo> list_grants(const Bridge& bridge, const std::string& home);
[[nodiscard]] Result<void> forget_grant(Bridge& bridge, std::string_view id);
std::optional<GrantOverlap> grant_overlap(const Bridge& bridge, std::string_view id,
                                          const std::vector<std::string>& others);

// ---- confined paths --------------------------------------------------------------------------

inline constexpr std::size_t kMaxPathChars = 1024;
inline constexpr std::size_t kMaxNameChars = 255;
inline constexpr std::size_t kMaxDepth = 32;

// Checks `text` as a path relative to the folder and walks it on disk without leaving it, name
// by name through descriptors from a descriptor of the granted folder (checked to be the grant's
// folder); a link is followed only by walking its target again from inside the folder.
// allow_root: an empty path (or ".") is the folder itself. allow_missing: final names that do
// not exist yet are accepted (`missing` lists the folders to create). Without follow_last a
// final link is taken as the link itself, wherever it leads (`real` is then `abs`).
[[nodiscard]] Result<ConfinedPath> resolve_confined(const GrantedFolder& folder, std::string_view text, bool allow_root,
                                                    bool allow_missing, bool follow_last = true);
// Where a link with this text leads from the folder `dir` (a real path inside the granted
// folder), walked as resolve_confined walks a link; refused kLinkOutside when it leads nowhere
// inside, sensitive when to a secret.
[[nodiscard]] Result<ConfinedPath> follow_link(const GrantedFolder& folder, const std::string& dir,
                                               const std::string& text);
// For a move of `link` (resolved, its last name a link) to `to` (resolved with allow_missing):
// refused kLinkLeavesFolder when the link's text, read from its new place, would not lead to
// something inside the folder. Nothing when `link` is no link.
[[nodiscard]] Result<void> check_moved_link(const GrantedFolder& folder, const ConfinedPath& link,
                                            const ConfinedPath& to);
// Opens what the path resolved to (its descriptor, never its text) read-only and without
// blocking; it must be a regular file ("is_folder" / "not_regular" naming `rel`, judged before
// it is opened) that still lies in the folder.
[[nodiscard]] Result<OpenedFile> open_confined_file(const GrantedFolder& folder, const ConfinedPath& path);

// A path of a granted folder: the grant looked up (resolve_grant), then the path resolved inside
// it (resolve_confined, following a final link); the first failure is the answer.
struct LocatedPath {
  GrantedFolder folder;
  ConfinedPath path;
};
[[nodiscard]] Result<LocatedPath> locate(const Bridge& bridge, std::string_view grant_id, std::string_view path,
                                         bool allow_root);
// The regular file at a path of a granted folder: located, then opened as open_confined_file does.
[[nodiscard]] Result<OpenedFile> open_granted_file(const Bridge& bridge, std::string_view grant_id,
                                                   std::string_view path);
// O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY|O_CLOEXEC; the errno value on failure (a path
// holding NUL is EINVAL).
std::expected<sys::Fd, int> open_nofollow(const std::string& path);
// Checks where an open descriptor really is: not sensitive, on the folder's device, inside the
// folder, and the folder still the same folder at the same path.
[[nodiscard]] Result<void> verify_opened(const GrantedFolder& folder, int fd);
// The whole content, at most `limit` bytes; too_large "The file is too large to read." beyond.
[[nodiscard]] Result<std::string> read_limited(int fd, std::uint64_t limit);
// For each k in [from, to] (inclusive; none when from > to), names[0..k] joined with "/".
std::vector<std::string> path_prefixes(std::span<const std::string> names, std::size_t from, std::size_t to);
// True when `path` is `folder` or lies inside it, compared by whole components of the texts.
bool lies_in(std::string_view path, std::string_view folder);

// ---- sensitive and ignored names -------------------------------------------------------------

// True when a name of the list is a secret folder, or the last name is a key file or .env file.
bool components_are_sensitive(std::span<const std::string> names);
// The same over the components of a path ("/" first for an absolute one).
bool path_is_sensitive(std::string_view path);

// ---- text ------------------------------------------------------------------------------------

// Unicode format characters (General Category Cf).
bool is_format_char(char32_t c);

}  // namespace confine

// ---- folders chosen through dialogs ------------------------------------------------------------
//
// Every road by which a folder becomes a grant (the folder dialog of pick_folder, a folder typed
// as text, a folder request) ends in record_grant, which refuses folders that are too broad or
// sensitive.

#include <chrono>
#include <functional>

namespace confine {

inline constexpr const char* kTooBroad =
    "This folder is too broad. Choose a smaller folder, such as a project folder inside Documents.";
inline constexpr const char* kUseFullPath = "Use the folder's full path.";
inline constexpr const char* kFolderMissing = "That folder does not exist.";
inline constexpr const char* kNotAFolder = "That path is not a folder.";
inline constexpr const char* kFolderUnusable = "That folder cannot be used.";
inline constexpr const char* kPickTitle = "Choose a folder";
inline constexpr const char* kRequestBusy = "Another folder request is already open.";
inline constexpr const char* kChooseAccess = "Choose read or edit access.";
inline constexpr const char* kBadRequestText = "The folder request text is not valid.";
inline constexpr const char* kStartNewChat = "Start a new chat with folders to add another folder.";
inline constexpr const char* kTaskFoldersUnavailable = "The task's folders are unavailable.";
inline constexpr const char* kBadFolderName = "This folder's name can't be used. Choose another folder.";

inline constexpr std::size_t kMaxStartChars = 4'096;
inline constexpr std::size_t kMaxRequestTextChars = 200;
// A unique label is the cleaned label cut to this many characters, then " (n)".
inline constexpr std::size_t kLabelStemChars = 245;

// Makes folder requests one at a time; first in the lock order.
inline std::mutex FOLDER_REQUEST_LOCK;

// The bounds of the count of a picked folder; tests shorten them or give a clock of their own.
struct CountBounds {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_files = 50'001;
  std::uint32_t max_depth = 32;
  std::chrono::steady_clock::duration max_time = std::chrono::seconds(8);
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when empty
};

// What a bounded walk of a folder found; every count is a lower bound unless counted_all.
struct FolderCount {
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  bool counted_all = true;
  std::uint64_t subfolder_count = 0;
  std::uint64_t skipped_sensitive = 0;
};

// The answer of pick_folder.
struct FolderPick {
  GrantId grant_id;
  std::string name;
  std::string path_hint;
  FolderCount count;
};

// The grant that record_grant made or refreshed.
struct RecordedGrant {
  GrantId grant_id;
  GrantedFolder folder;
  std::string name;
};

// The five texts of a folder request, as the page sent them.
struct FolderRequestText {
  std::string title;
  std::string read_body;
  std::string edit_body;
  std::string allow;
  std::string decline;
};

struct FolderRequestOutcome {
  bool granted = false;
  std::optional<GrantId> grant_id;
  std::optional<std::string> name;  // the label under which the folder was bound
};

// Nothing when the folder may be granted; too_broad for the root, volume roots, the home folder
// and what holds it, the home's settings folders, the app data folder and the system folders;
// sensitive for a folder that looks like a secret.
[[nodiscard]] Result<void> refuse_broad_folder(const GrantedFolder& folder, const std::string& home,
                                               const std::string& app_data);
// A folder typed as text: quotes and white space around it dropped, "~" expanded; it must be an
// absolute path of an existing folder that refuse_broad_folder accepts.
[[nodiscard]] Result<GrantedFolder> parse_folder_path(std::string_view text, const std::string& home,
                                                      const std::string& app_data);
// Records the folder at `path` (not a link) as a grant, keeping the id of an earlier grant of
// the same folder. With `expect`, the folder must still have that device and inode
// (folder_gone otherwise), so the folder recorded is the one that was confirmed.
[[nodiscard]] Result<RecordedGrant> record_grant(
    Bridge& bridge, const std::string& path, const std::string& home,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expect = std::nullopt);
// Counts files, bytes and subfolders below the folder within the bounds; never fails.
FolderCount count_folder(const GrantedFolder& folder, const CountBounds& bounds = {});

// The body of pick_folder: the folder dialog, then record_grant and the count. None when the
// user cancels.
[[nodiscard]] Result<std::optional<FolderPick>> pick_folder(shell::Platform& platform, Bridge& bridge,
                                                            const std::optional<std::string>& start,
                                                            const CountBounds& bounds = {});

// A request text without control and format characters; invalid when nothing but white space is
// left or the text as received has more than 200 characters.
[[nodiscard]] Result<std::string> clean_request_text(std::string_view text);
// The body of request_folder: a prompt for a folder named by path, or the folder dialog, then
// add_task_root. Declined or cancelled: granted false.
[[nodiscard]] Result<FolderRequestOutcome> request_folder(shell::Platform& platform, Bridge& bridge,
                                                          std::string_view task, const std::optional<std::string>& path,
                                                          std::string_view access, const FolderRequestText& text);
// Grants the folder (with the identity it had when it was confirmed) and binds it to the task as
// one more root under a label unique in the task. Holds the change lock.
[[nodiscard]] Result<FolderRequestOutcome> add_task_root(Bridge& bridge, const GrantedFolder& folder,
                                                         const std::string& home, std::string_view task,
                                                         bool read_only);

}  // namespace confine

// ---- Bridge::update_grants ----------------------------------------------------------------------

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

// ---- task roots ----------------------------------------------------------------------------------
//
// A chat task works in at most 5 granted folders, its roots, kept in
// <app data>/tasks/<task id>/roots.json. Roots are only ever added: once stored, a root is never
// dropped or changed. A task without a roots file may use any granted folder (its undo journal
// then holds it to one folder).

// The right a task has on one of its roots.
enum class AccessRight { edit, read_only };

// One root of a task; in JSON {"grantId", "label", "right"} with right "edit" or "read_only".
struct BoundRoot {
  GrantId grant_id;
  std::string label;
  AccessRight right = AccessRight::edit;

  bool operator==(const BoundRoot&) const = default;
};

namespace confine {

inline constexpr std::size_t kMaxRoots = 5;
inline constexpr std::size_t kMaxLabelInputChars = 1020;
inline constexpr std::size_t kMaxLabelChars = 255;

inline constexpr const char* kBadTask = "That is not a task id.";
inline constexpr const char* kRootsUnreadable = "The folders for this chat could not be read.";
inline constexpr const char* kTooManyRoots = "A chat can use up to 5 folders.";
inline constexpr const char* kNoRoot = "Choose at least one folder.";
inline constexpr const char* kRootsCannotChange = "The existing folders for this chat cannot change.";
inline constexpr const char* kBadLabel =
    "Use a folder name of 1 to 255 characters, without slashes or control characters.";
inline constexpr const char* kDuplicateLabel = "Each folder in this chat needs a different name.";
inline constexpr const char* kNestedRoot = "This folder is inside another folder in this chat (or contains one).";
inline constexpr const char* kRootsAlreadySet = "The folders for this chat have already been set.";
inline constexpr const char* kNotInTask = "This folder isn't part of this chat.";
inline constexpr const char* kReadOnlyFolder = "This folder is read only in this chat.";

// "edit" or "read_only".
std::string_view access_right_name(AccessRight right);

// The tasks folder, the sibling "tasks" of the undo folder; and the other way round.
std::string tasks_dir_of(const std::string& undo_root);
std::string undo_dir_of(const std::string& tasks_dir);

// tasks/<task>/roots.json; bad_task when the task id is not one.
[[nodiscard]] Result<std::string> roots_path(const std::string& tasks_dir, std::string_view task);

// Decodes roots.json: an array of 1 to 5 roots (each an object, or an array of its three
// values), unknown keys ignored; nullopt for anything else.
std::optional<std::vector<BoundRoot>> parse_roots(std::string_view text);
// The compact form stored in roots.json, keys grantId, label, right.
std::string roots_to_json(const std::vector<BoundRoot>& roots);

// The stored roots of a task; none without a roots file. invalid "The folders for this chat
// could not be read." when the file does not decode.
[[nodiscard]] Result<std::optional<std::vector<BoundRoot>>> read_roots(const std::string& tasks_dir,
                                                                       std::string_view task);

// The label as stored, or none when it cannot be one: control and format characters dropped,
// white space collapsed to single spaces, 1 to 255 characters, not "." or "..", no "/" or "\".
std::optional<std::string> clean_label(std::string_view label);

// True when a root has that grant id with the edit right.
bool journal_root_is_editable(const std::vector<BoundRoot>& roots, std::string_view grant_id);
// True when roots are stored and equal the new list element by element.
bool same_roots(const std::optional<std::vector<BoundRoot>>& stored, const std::vector<BoundRoot>& next);

// Checks and stores a task's roots (additions only). The caller holds the change lock.
[[nodiscard]] Result<void> bind_roots(const std::string& tasks_dir, std::string_view task, std::vector<BoundRoot> roots,
                                      const Bridge& bridge);
// The body of bind_roots: bind_roots under the change lock.
[[nodiscard]] Result<void> bind_roots_task(Bridge& bridge, std::string_view task, std::vector<BoundRoot> roots);

// The gate of every task-bound operation: a task without roots passes; otherwise the grant must
// be one of its roots (not_in_task), with the edit right when need_edit (read_only_folder).
[[nodiscard]] Result<void> check_task_right(const std::string& tasks_dir, std::string_view task,
                                            std::string_view grant_id, bool need_edit);

}  // namespace confine

// ---- task removal --------------------------------------------------------------------------------

#include <expected>

namespace confine {

// Removes the entry `name` of the open folder `dir_fd` with everything in it, through
// descriptors: nothing below is reached through a link, and a link (at the top or inside) is
// removed as the link. Anything but a folder or a link at the top is ENOTDIR. The errno value
// on failure (ENOENT when there is nothing there).
std::expected<void, int> remove_tree_at(int dir_fd, const std::string& name);
// The same for an absolute path; the folders above its last name may be links.
std::expected<void, int> remove_tree(const std::string& path);

// Removes undo/<task> and then tasks/<task> beside it, each with everything in it; a missing
// folder is no error. A failure on the undo folder leaves the roots as they are.
[[nodiscard]] Result<void> forget_task(const std::string& undo_root, std::string_view task);
// The body of forget_task: the same under the change lock.
[[nodiscard]] Result<void> forget_task(Bridge& bridge, std::string_view task);

}  // namespace confine
