// Removing a task's data: its undo folder (journal and kept copies) and its roots.
//
// The removal walks folders through descriptors opened without following links, so a link
// anywhere in a task's folders (one a sync tool or a restore put there, or one that replaced a
// folder while we walk) is removed as the link, and what it points to is never touched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "confine.h"
#include "fsops/base.h"
#include "util/sys.h"
#include "util/sys_calls.h"

namespace confine {
namespace {

// A folder on the way down from the folder being emptied: its name in the folder above it, and
// which folder it is, so that the way back up through ".." can be checked.
struct Level {
  std::string name;
  dev_t dev;
  ino_t ino;
};

// Opens the entry as a folder without following a link; the errno value otherwise.
std::expected<sys::Dir, int> open_dir_at(int parent, std::string_view name) {
  TV_TRY(fd, sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return sys::open_dir(std::move(fd));
}

bool is_level(DIR* dir, const Level& level) {
  struct stat st {};
  return ::fstat(::dirfd(dir), &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
}

// The folder `down[depth - 1]` (the top for depth 0 is not asked for), reached from `below`, a
// folder inside it, through "..", or, when ".." is no longer that folder (something moved the
// tree), again from the top by the names walked.
std::expected<sys::Dir, int> reopen_level(DIR* top, const std::vector<Level>& down, std::size_t depth, DIR* below) {
  const Level& want = down[depth - 1];
  if (auto up = open_dir_at(::dirfd(below), ".."); up && is_level(up->get(), want)) return up;
  sys::Dir at;
  for (std::size_t i = 0; i < depth; ++i) {
    TV_TRY(next, open_dir_at(::dirfd(at ? at.get() : top), down[i].name));
    if (!is_level(next.get(), down[i])) return std::unexpected(ESTALE);
    at = std::move(next);
  }
  return at;
}

// Removes everything inside the folder, depth first, without recursion (a deep tree cannot run
// the thread out of stack) and holding two descriptors whatever the depth: the top's and the
// folder being emptied (a tree deeper than the descriptor limit still goes).
std::expected<void, int> empty_dir(sys::Dir top) {
  std::vector<Level> down;
  sys::Dir current;  // the folder being emptied when it is below the top
  for (;;) {
    DIR* dir = down.empty() ? top.get() : current.get();
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return std::unexpected(errno);
      if (down.empty()) break;
      // Emptied: back to the folder above, which reads again from its start (what it has
      // left is what is still to go), and the emptied one removed there.
      if (down.size() == 1) {
        current.reset();
      } else {
        TV_TRY(up, reopen_level(top.get(), down, down.size() - 1, dir));
        current = std::move(up);
      }
      const std::string name = std::move(down.back().name);
      down.pop_back();
      const int parent = ::dirfd(down.empty() ? top.get() : current.get());
      if (auto gone = sys::unlinkat(parent, name, AT_REMOVEDIR); !gone && gone.error() != ENOENT) return gone;
      continue;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const int parent = ::dirfd(dir);
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      auto st = sys::fstatat(parent, name, AT_SYMLINK_NOFOLLOW);
      if (!st) {
        if (st.error() == ENOENT) continue;
        return std::unexpected(st.error());
      }
      folder = S_ISDIR(st->st_mode);
    }
    if (!folder) {
      auto gone = sys::unlinkat(parent, name, 0);
      if (gone || gone.error() == ENOENT) continue;
      // Replaced by a folder since it was listed: taken as a folder below.
      if (gone.error() != EISDIR && gone.error() != EPERM) return gone;
    }
    auto sub = open_dir_at(parent, e->d_name);
    if (!sub) {
      const int err = sub.error();
      if (err == ENOENT) continue;
      // Not a folder (any more): a link or a file, removed as itself.
      if (err == ENOTDIR || err == ELOOP) {
        if (auto gone = sys::unlinkat(parent, name, 0); gone || gone.error() == ENOENT) continue;
      }
      return std::unexpected(err);
    }
    struct stat st {};
    if (::fstat(::dirfd(sub->get()), &st) != 0) return std::unexpected(errno);
    down.push_back(Level{std::string(name), st.st_dev, st.st_ino});
    current = std::move(*sub);  // the folder above is closed: it is found again through ".."
  }
  return {};
}

}  // namespace

std::expected<void, int> remove_tree_at(int dir_fd, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || sys::has_nul(name)) {
    return std::unexpected(EINVAL);
  }
  TV_TRY(st, sys::fstatat(dir_fd, name, AT_SYMLINK_NOFOLLOW));
  if (S_ISLNK(st.st_mode)) return sys::unlinkat(dir_fd, name, 0);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  TV_TRY(dir, open_dir_at(dir_fd, name));
  if (auto emptied = empty_dir(std::move(dir)); !emptied) return emptied;
  return sys::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

std::expected<void, int> remove_tree(const std::string& path) {
  if (sys::has_nul(path)) return std::unexpected(EINVAL);
  auto parts = fsops::split_path(path);
  if (!parts) return std::unexpected(EINVAL);
  TV_TRY(parent, sys::open(parts->dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TV_CHECK(remove_tree_at(parent.get(), parts->name));
  // A forgotten task's copies of old content must not come back after a power cut.
  return sys::sync_folder(parent.get());
}

Result<void> forget_task(const std::string& undo_root, std::string_view task) {
  // Both derivations refuse anything but a task id, checked on all of its bytes, before any path
  // is made of it.
  TV_TRY(undo_dir, task_dir(undo_root, task));
  TV_TRY(roots, roots_path(tasks_dir_of(undo_root), task));

  if (auto removed = remove_tree(undo_dir); !removed && removed.error() != ENOENT) return fail_io(removed.error());
  const std::string task_dir = roots.substr(0, roots.rfind('/'));
  if (auto removed = remove_tree(task_dir); !removed && removed.error() != ENOENT) return fail_io(removed.error());
  return {};
}

Result<void> forget_task(Bridge& bridge, std::string_view task) {
  std::lock_guard change(bridge.change_lock);
  return forget_task(bridge.undo_root, task);
}

}  // namespace confine
