#include "util/store.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "util/path.h"
#include "util/sys.h"

namespace store {

Result<void> write_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  TV_TRY(target, sys::c_path(path));
  const std::string tmp = target + ".tmp";
  sys::Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) return fail_io(errno);
  TV_CHECK(as_result(sys::write_all(f.get(), bytes)));
  TV_CHECK(as_result(sys::fsync_fd(f.get())));
  // close() reports what the file system could not store; the descriptor is gone either way.
  if (::close(f.release()) != 0) return fail_io(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_io(errno);
  // The rename itself must reach the disk too; until it has, the old file may come back.
  TV_CHECK(as_result(sys::sync_folder(fspath::parent_of(target))));
  return {};
}

std::expected<std::string, int> read_all(const std::string& path) {
  if (sys::has_nul(path)) return std::unexpected(EINVAL);
  sys::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    TV_TRY(n, sys::read_some(f.get(), buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace store
