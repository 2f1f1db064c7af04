#include "util/store.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "util/path.h"
#include "util/sys.h"
#include "util/sys_calls.h"

namespace store {

Result<void> write_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  TV_TRY(target, sys::c_path(path));
  const std::string tmp = target + ".tmp";
  TV_TRY(f, as_result(sys::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)));
  TV_CHECK(as_result(sys::write_all(f.get(), bytes)));
  TV_CHECK(as_result(sys::fsync_fd(f.get())));
  // close() reports what the file system could not store; the descriptor is gone either way.
  if (::close(f.release()) != 0) return fail_io(errno);
  TV_CHECK(as_result(sys::rename(tmp, target)));
  // The rename itself must reach the disk too; until it has, the old file may come back.
  TV_CHECK(as_result(sys::sync_folder(fspath::parent_of(target))));
  return {};
}

std::expected<std::string, int> read_all(const std::string& path) {
  TV_TRY(f, sys::open(path, O_RDONLY | O_CLOEXEC));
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
