// Writing files with undo.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "confine/bridge.h"
#include "confine/paths.h"
#include "confine/roots.h"
#include "errors.h"
#include "fsops/journal.h"
#include "fsops/messages.h"
#include "util/sys.h"

namespace fsops {

struct WriteResult {
  bool replaced = false;    // a file was there before
  std::uint64_t bytes = 0;  // the new file's size

  bool operator==(const WriteResult&) const = default;
};

// The mark that a file's content came from outside this computer (from a chat, or from whoever
// fetched the file it replaces): the attribute other desktops give a download, as a Linux file
// system keeps it (in the "user." namespace). Nothing on Linux reads it. It is written because a
// granted folder may be shared with such a desktop (a network share, a synced folder, a disk
// taken to another computer), where the file then opens with the warning a download gets. The
// old file's mark is carried over with our flags added; a file system without user attributes
// gets none.
inline constexpr const char* kForeignContentAttr = "user.com.apple.quarantine";

// The task's right to change the folder (confine::TaskUse::Edit), from the tasks folder beside
// the undo folder. A change asks it once, at its start, and hands it down.
[[nodiscard]] Result<confine::TaskRight> check_task_grant(const std::string& undo_root, std::string_view task,
                                                          std::string_view grant_id);

// The journal a change of the right's task in the right's folder goes to: the stored one, or a
// new one in memory. wrong_folder when the stored journal names another folder and the task has
// no roots.
[[nodiscard]] Result<Journal> journal_for(const std::string& undo_root, const confine::TaskRight& right);
// The same after asking the task's right to read the folder.
[[nodiscard]] Result<Journal> journal_for(const std::string& undo_root, std::string_view task,
                                          std::string_view grant_id);

// Whether a change may go on when the old content of the file it replaces cannot be kept.
enum class KeepOld : std::uint8_t { IfPossible, Required };

// Writes `content` to `path` in the folder under the task's edit right (`right`) and records it
// in the task's journal. The entry is written before the file gets its new content, and taken
// back when it then does not: an error means the file is as it was, but for io kChangedNotSafe.
// With KeepOld::Required, an existing file whose old content cannot be kept is left alone
// (undo_unavailable). The caller holds the change lock.
[[nodiscard]] Result<WriteResult> save_text_with_undo(const std::string& undo_root,
                                                      const confine::GrantedFolder& folder,
                                                      const confine::TaskRight& right, std::string_view path,
                                                      std::string_view content, KeepOld keep);

// Creates the missing parent folders of the target (each through a checked descriptor of its
// parent) and checks that the target's folder is still where it was resolved. Answers the
// created folders, relative, shallowest first; on failure none are left behind.
[[nodiscard]] Result<std::vector<std::string>> create_dirs_checked(const confine::GrantedFolder& folder,
                                                                   const confine::ConfinedPath& target);

// A folder inside the grant, opened for the *at calls: not through a link at its last name, and
// checked afterwards to be exactly `dir` on the grant's device ("refused" kFolderChanged when
// it is not).
[[nodiscard]] Result<sys::Fd> open_checked_dir(const confine::GrantedFolder& folder, const std::string& dir);

// Replaces the regular file (or creates the file) at `real`, all through a checked descriptor of
// its folder: the content goes to a file without a name there (or, where the file system cannot
// make one, a temporary sibling recorded under temporaries_dir_of(undo_root) first), is flushed,
// gets its name, and the folder is flushed. Answers the new file's Sig, taken from the
// descriptor that wrote it. io kChangedNotSafe when the file was replaced but the folder could
// not be flushed. With `mtime`, the new file has that modification time from the moment it is
// in place.
[[nodiscard]] Result<Sig> replace_atomically(const std::string& undo_root, const confine::GrantedFolder& folder,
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
std::uint32_t remove_created_dirs(const confine::GrantedFolder& folder, const std::vector<std::string>& dirs);

// The identity of the path (a final link not followed); none for a folder, a missing path or a
// time before the epoch.
std::optional<Sig> sig_of(const std::string& path);
std::optional<Sig> sig_from_stat(const struct stat& st);

// The bodies of write_text and write_bytes.
[[nodiscard]] Result<WriteResult> write_text(confine::Bridge& bridge, std::string_view grant_id, std::string_view task,
                                             std::string_view path, std::string_view content);
[[nodiscard]] Result<WriteResult> write_bytes(confine::Bridge& bridge, std::string_view grant_id, std::string_view task,
                                              std::string_view path, std::string_view bytes);

// Test seam, never set by the program: before each of these steps of a write the hook is asked
// for an errno value, and a non-zero one makes the step fail with it.
// For `unnamed` (making the file without a name) EOPNOTSUPP stands for a file system that cannot.
enum class WriteStep { xattr_get, xattr_set, sync, rename, journal, unnamed };
using WriteFault = int (*)(WriteStep);
void set_write_fault(WriteFault hook);

}  // namespace fsops
