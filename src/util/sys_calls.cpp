#include "util/sys_calls.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sys {
namespace {

// A name NUL-terminated on the stack, or why it cannot be one.
class CText {
 public:
  explicit CText(std::string_view text) {
    if (has_nul(text)) {
      error_ = EINVAL;
    } else if (text.size() >= sizeof buf_) {
      error_ = ENAMETOOLONG;
    } else {
      std::memcpy(buf_, text.data(), text.size());
      buf_[text.size()] = '\0';
    }
  }
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;

  int error() const { return error_; }
  const char* get() const { return buf_; }
  char* get() { return buf_; }

 private:
  char buf_[PATH_MAX];
  int error_ = 0;
};

std::expected<void, int> done(int rc) {
  if (rc != 0) return std::unexpected(errno);
  return {};
}

std::expected<Fd, int> opened(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

std::expected<struct stat, int> stated(int rc, const struct stat& st) {
  if (rc != 0) return std::unexpected(errno);
  return st;
}

}  // namespace

std::expected<Fd, int> open(std::string_view path, int flags, mode_t mode) {
  const CText p(path);
  if (p.error()) return std::unexpected(p.error());
  return opened(::open(p.get(), flags, mode));
}

std::expected<Fd, int> openat(int dir_fd, std::string_view name, int flags, mode_t mode) {
  const CText n(name);
  if (n.error()) return std::unexpected(n.error());
  return opened(::openat(dir_fd, n.get(), flags, mode));
}

std::expected<struct stat, int> stat(std::string_view path) {
  const CText p(path);
  if (p.error()) return std::unexpected(p.error());
  struct stat st {};
  return stated(::stat(p.get(), &st), st);
}

std::expected<struct stat, int> lstat(std::string_view path) {
  const CText p(path);
  if (p.error()) return std::unexpected(p.error());
  struct stat st {};
  return stated(::lstat(p.get(), &st), st);
}

std::expected<struct stat, int> fstatat(int dir_fd, std::string_view name, int flags) {
  const CText n(name);
  if (n.error()) return std::unexpected(n.error());
  struct stat st {};
  return stated(::fstatat(dir_fd, n.get(), &st, flags), st);
}

std::expected<void, int> unlink(std::string_view path) {
  const CText p(path);
  if (p.error()) return std::unexpected(p.error());
  return done(::unlink(p.get()));
}

std::expected<void, int> unlinkat(int dir_fd, std::string_view name, int flags) {
  const CText n(name);
  if (n.error()) return std::unexpected(n.error());
  return done(::unlinkat(dir_fd, n.get(), flags));
}

std::expected<void, int> mkdir(std::string_view path, mode_t mode) {
  const CText p(path);
  if (p.error()) return std::unexpected(p.error());
  return done(::mkdir(p.get(), mode));
}

std::expected<void, int> mkdirat(int dir_fd, std::string_view name, mode_t mode) {
  const CText n(name);
  if (n.error()) return std::unexpected(n.error());
  return done(::mkdirat(dir_fd, n.get(), mode));
}

std::expected<void, int> rmdir(std::string_view path) {
  const CText p(path);
  if (p.error()) return std::unexpected(p.error());
  return done(::rmdir(p.get()));
}

std::expected<void, int> rename(std::string_view from, std::string_view to) {
  const CText f(from), t(to);
  if (f.error()) return std::unexpected(f.error());
  if (t.error()) return std::unexpected(t.error());
  return done(::rename(f.get(), t.get()));
}

std::expected<void, int> renameat(int from_dir, std::string_view from, int to_dir, std::string_view to,
                                  unsigned flags) {
  const CText f(from), t(to);
  if (f.error()) return std::unexpected(f.error());
  if (t.error()) return std::unexpected(t.error());
  if (flags == 0) return done(::renameat(from_dir, f.get(), to_dir, t.get()));
  return done(::renameat2(from_dir, f.get(), to_dir, t.get(), flags));
}

std::expected<void, int> linkat(int from_dir, std::string_view from, int to_dir, std::string_view to, int flags) {
  const CText f(from), t(to);
  if (f.error()) return std::unexpected(f.error());
  if (t.error()) return std::unexpected(t.error());
  return done(::linkat(from_dir, f.get(), to_dir, t.get(), flags));
}

std::expected<void, int> symlinkat(std::string_view target, int dir_fd, std::string_view name) {
  const CText t(target), n(name);
  if (t.error()) return std::unexpected(t.error());
  if (n.error()) return std::unexpected(n.error());
  return done(::symlinkat(t.get(), dir_fd, n.get()));
}

std::expected<std::string, int> readlinkat(int dir_fd, std::string_view name) {
  const CText n(name);
  if (n.error()) return std::unexpected(n.error());
  char buf[PATH_MAX];
  const ssize_t len = ::readlinkat(dir_fd, n.get(), buf, sizeof buf);
  if (len < 0) return std::unexpected(errno);
  // A link text as long as the buffer may have been cut short.
  if (static_cast<std::size_t>(len) >= sizeof buf) return std::unexpected(ENAMETOOLONG);
  return std::string(buf, static_cast<std::size_t>(len));
}

std::expected<void, int> chmod(std::string_view path, mode_t mode) {
  const CText p(path);
  if (p.error()) return std::unexpected(p.error());
  return done(::chmod(p.get(), mode));
}

std::expected<void, int> access(std::string_view path, int mode) {
  const CText p(path);
  if (p.error()) return std::unexpected(p.error());
  return done(::access(p.get(), mode));
}

std::expected<struct statvfs, int> statvfs(std::string_view path) {
  const CText p(path);
  if (p.error()) return std::unexpected(p.error());
  struct statvfs st {};
  if (::statvfs(p.get(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<std::string, int> mkdtemp(std::string_view pattern) {
  CText p(pattern);
  if (p.error()) return std::unexpected(p.error());
  if (!::mkdtemp(p.get())) return std::unexpected(errno);
  return std::string(p.get(), pattern.size());
}

}  // namespace sys
