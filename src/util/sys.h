// The only way strings reach the system: a path with an embedded NUL would be cut short by the C
// interface and name another file than the one that was checked, so it is refused here.
#pragma once

#include <dirent.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "errors.h"
#include "util/handle.h"

namespace sys {

// The text as a NUL-terminated string for a system call, or "bad_name" when it holds a NUL.
[[nodiscard]] Result<std::string> c_path(std::string_view text);

// True when the text holds a NUL byte.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Fills the buffer from the operating system's random source; false when it fails.
bool random_bytes(void* buf, std::size_t len);

// errno of the last failed call, as a BridgeError.
BridgeError last_error();

// How a descriptor and a folder stream are let go (close, closedir).
void close_fd(int fd);
void close_dir(DIR* dir);

// An owned file descriptor, closed when it goes out of scope.
using Fd = util::handle<int, close_fd, -1>;

// Where an open descriptor really is, from /proc/self/fd/N. Fails closed: EIO when /proc is not
// mounted, ENOENT when the file was deleted, ENAMETOOLONG when the answer was cut short, EINVAL
// when it is not an absolute path (a pipe or socket).
std::expected<std::string, int> fd_path(int fd);

// The path with every link, "." and ".." resolved (realpath); the errno value on failure, EINVAL
// for a path holding a NUL.
std::expected<std::string, int> real_path(const std::string& path);

// An open folder's stream (DIR*), closed when it goes out of scope.
using Dir = util::handle<DIR*, close_dir>;
// The folder's stream over `fd`, which it takes over (closed on failure too); the errno value on
// failure.
std::expected<Dir, int> open_dir(Fd fd);

// read() repeated on EINTR; the byte count, or the errno value.
std::expected<std::size_t, int> read_some(int fd, void* buf, std::size_t len);
// Writes every byte, repeating on EINTR and short writes; the errno value on failure.
std::expected<void, int> write_all(int fd, std::string_view bytes);
// fsync repeated only on EINTR (never after EIO: the error state is gone once reported).
std::expected<void, int> fsync_fd(int fd);

// Flushes a folder's entries (names made, renamed or removed in it) to the disk, through an open
// descriptor of it or by its path. A new or renamed name is only safe from a power cut once its
// folder is flushed.
std::expected<void, int> sync_folder(int dir_fd);
std::expected<void, int> sync_folder(const std::string& dir);

// Creates the folder (its parent must exist) with `mode` before the file-creation mask and
// flushes it into its parent. True when it was made, false when something was already there
// (EEXIST); the errno value on failure.
std::expected<bool, int> make_folder(const std::string& path, unsigned mode);

// Creates a folder with all its missing parents, each with `mode` before the file-creation mask,
// each flushed into its parent folder.
std::expected<void, int> mkdirs(const std::string& path, unsigned mode = 0777);
// A folder for this user only: created with its missing parents, the folder itself 0700, and
// narrowed to 0700 when an earlier run left it wider. ENOTDIR when something else is there.
std::expected<void, int> private_dir(const std::string& path);

// Flushes that do not depend on each other, each on a thread of its own so that their waits on
// the disk overlap. The threads are kept for later flushes (a new thread per flush costs about as
// much as a small file's flush on a fast disk) and end after a while idle. A flush for which no
// thread can be had runs at once instead.
class Together {
 public:
  using Step = std::function<std::expected<void, int>()>;
  Together() = default;
  Together(const Together&) = delete;
  Together& operator=(const Together&) = delete;
  ~Together() { (void)wait(); }

  void start(Step step);
  // Waits for every flush started; the first failure (in the order they were started).
  std::expected<void, int> wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;                                      // under mutex_
  std::deque<std::optional<std::expected<void, int>>> results_;  // one per flush, never moved
};

// Test seam, never set by the program: every folder flush first asks the hook for an errno value
// (given the folder's descriptor), and a non-zero one makes the flush fail with it.
using FolderSyncFault = int (*)(int dir_fd);
void set_folder_sync_fault(FolderSyncFault hook);

}  // namespace sys
