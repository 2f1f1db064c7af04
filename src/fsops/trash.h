// The Trash.
//
// The freedesktop.org Trash: a file of the user's data folder's file system goes to the home
// Trash ($XDG_DATA_HOME/Trash, the bridge's home_trash); a file of another file system goes
// to that file system's own Trash ($topdir/.Trash/$uid or $topdir/.Trash-$uid), never copied
// across. Each item gets info/<name>.trashinfo (its original path and the deletion date) and
// lies in files/<name>.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confine/bridge.h"
#include "errors.h"

namespace fsops {

// Called with the absolute path an item will have in the Trash just before it is moved there
// (again with another path when that name is taken at the last moment); an error leaves the item
// where it is and is answered as it is.
using BeforeTrash = std::function<Result<void>(const std::string& trashed)>;

// Moves the entry `abs` of the granted folder (a final link as the link itself) into the Trash,
// through a checked descriptor of its folder, and flushes both folders. Answers the absolute
// path where it now lies. bad_name when the path is not UTF-8; io kChangedNotSafe when it moved
// but a folder could not be flushed; trash_failed for every other failure, which changes
// nothing.
[[nodiscard]] Result<std::string> move_to_trash(const std::string& home_trash, const confine::GrantedFolder& folder,
                                                const std::string& abs, const BeforeTrash& before = {});
// The same for the entry `name` of the open folder `dir_fd` whose absolute path is `dir`.
[[nodiscard]] Result<std::string> move_to_trash_at(const std::string& home_trash, int dir_fd, const std::string& dir,
                                                   const std::string& name, const BeforeTrash& before = {});

// Several entries of granted folders moved to the Trash at once, each answered as move_to_trash
// would: every description is flushed (together) before any item moves, and every folder an
// item left or entered is flushed once before the answers.
struct TrashItem {
  const confine::GrantedFolder* folder;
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
