#include "util/store.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/sys.h"

namespace store {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<void> write_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  auto target = sys::c_path(path);
  if (!target) return std::unexpected(target.error());
  const std::string tmp = *target + ".tmp";
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (f.fd < 0) return fail_io(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return fail_io(errno);
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return fail_io(errno);
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), target->c_str()) != 0) return fail_io(errno);
  // The rename itself must reach the disk too; until it has, the old file may come back.
  if (auto synced = sys::sync_folder(parent_of(*target)); !synced) return fail_io(synced.error());
  return {};
}

std::expected<std::string, int> read_all(const std::string& path) {
  if (sys::has_nul(path)) return std::unexpected(EINVAL);
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace store
