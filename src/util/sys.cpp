#include "util/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "util/path.h"
#include "util/pools.h"
#include "util/sys_calls.h"

namespace sys {

Result<std::string> c_path(std::string_view text) {
  if (has_nul(text)) return std::unexpected(BridgeError::nul_in_path());
  return std::string(text);
}

bool random_bytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // getentropy serves at most 256 bytes a call.
    std::size_t n = len < 256 ? len : 256;
    if (getentropy(p, n) != 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

BridgeError last_error() { return BridgeError::from_io(errno); }

void close_fd(int fd) { ::close(fd); }

namespace {
void free_c(char* p) { std::free(p); }
}  // namespace

std::expected<std::string, int> real_path(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  const util::handle<char*, free_c> real(::realpath(path.c_str(), nullptr));
  if (!real) return std::unexpected(errno);
  return std::string(real.get());
}

void close_dir(DIR* dir) { ::closedir(dir); }

std::expected<Dir, int> open_dir(Fd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return std::unexpected(errno);
  fd.release();
  return Dir(dir);
}

std::expected<std::string, int> fd_path(int fd) {
  if (fd < 0) return std::unexpected(EBADF);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n < 0) {
    const int err = errno;
    // An open descriptor without its /proc entry means /proc is not there: there is then no way
    // to tell where the descriptor is, so refuse rather than trust.
    if (err == ENOENT && ::fcntl(fd, F_GETFD) != -1) return std::unexpected(EIO);
    return std::unexpected(err);
  }
  if (static_cast<std::size_t>(n) >= sizeof buf) return std::unexpected(ENAMETOOLONG);
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.empty() || path[0] != '/') return std::unexpected(EINVAL);
  // An unlinked file shows its old path with " (deleted)" after it; that path names nothing.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (st.st_nlink == 0) return std::unexpected(ENOENT);
  return path;
}

std::expected<std::size_t, int> read_some(int fd, void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

namespace {

// The threads flushes run on, kept for later flushes. Never destroyed, since a flush may still be
// running while the program exits.
BlockingPool& flush_threads() {
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

}  // namespace

void Together::start(Step step) {
  auto& slot = results_.emplace_back();
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // Shared with the pool's job, so that a flush no thread could take still runs here.
  auto run = std::make_shared<std::function<void()>>([this, &slot, step = std::move(step)] {
    std::expected<void, int> r;
    try {
      r = step();
    } catch (...) {
      r = std::unexpected(EIO);
    }
    // Told under the lock: once wait() sees the count reach zero it may return and this object
    // go, so nothing of it is touched after the lock is let go.
    std::lock_guard lock(mutex_);
    slot.emplace(r);
    --running_;
    done_.notify_all();
  });
  if (!flush_threads().spawn([run] { (*run)(); })) (*run)();
}

std::expected<void, int> Together::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
  std::expected<void, int> out;
  for (const auto& r : results_) {
    if (out && r && !*r) out = *r;
  }
  results_.clear();
  return out;
}

namespace {
std::atomic<FolderSyncFault> g_folder_sync_fault{nullptr};

}  // namespace

void set_folder_sync_fault(FolderSyncFault hook) { g_folder_sync_fault.store(hook); }

std::expected<void, int> sync_folder(int dir_fd) {
  if (FolderSyncFault hook = g_folder_sync_fault.load()) {
    if (int err = hook(dir_fd)) return std::unexpected(err);
  }
  return fsync_fd(dir_fd);
}

std::expected<void, int> sync_folder(const std::string& dir) {
  TV_TRY(fd, open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return sync_folder(fd.get());
}

std::expected<bool, int> make_folder(const std::string& path, unsigned mode) {
  if (auto made = mkdir(path, static_cast<mode_t>(mode)); !made) {
    if (made.error() == EEXIST) return false;
    return std::unexpected(made.error());
  }
  if (auto synced = sync_folder(fspath::parent_of(path)); !synced) return std::unexpected(synced.error());
  return true;
}

std::expected<void, int> mkdirs(const std::string& path, unsigned mode) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  if (path.empty()) return std::unexpected(ENOENT);
  if (auto there = stat(path)) {
    if (S_ISDIR(there->st_mode)) return {};
    return std::unexpected(EEXIST);
  }
  // Create each missing ancestor, shallowest first.
  std::size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (!part.empty()) {
      TV_TRY(made, make_folder(part, mode));
      if (!made) {
        TV_TRY(st, stat(part));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
      }
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

std::expected<void, int> private_dir(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parents = mkdirs(path.substr(0, slash)); !parents) return parents;
  }
  // A new folder is flushed into its parent, so it is still there after a power cut.
  if (auto made = make_folder(path, 0700); !made) return std::unexpected(made.error());
  TV_TRY(st, stat(path));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  // A folder we do not own cannot be narrowed; its owner can read it anyway.
  if ((st.st_mode & 077) != 0) (void)chmod(path, st.st_mode & 0700);
  return {};
}

}  // namespace sys
