// The system calls that take text. Text reaches the system through these or sys::c_path: each
// takes its names as string views, refuses one that holds a NUL (EINVAL: the C interface would
// cut it short and name another file than the one that was checked) or is longer than the system
// takes (ENAMETOOLONG), and answers the errno value of a failure, as the helpers of util/sys.h do.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "util/sys.h"

namespace sys {

std::expected<Fd, int> open(std::string_view path, int flags, mode_t mode = 0);
std::expected<Fd, int> openat(int dir_fd, std::string_view name, int flags, mode_t mode = 0);
std::expected<struct stat, int> stat(std::string_view path);
std::expected<struct stat, int> lstat(std::string_view path);
std::expected<struct stat, int> fstatat(int dir_fd, std::string_view name, int flags);
std::expected<void, int> unlink(std::string_view path);
std::expected<void, int> unlinkat(int dir_fd, std::string_view name, int flags);
std::expected<void, int> mkdir(std::string_view path, mode_t mode);
std::expected<void, int> mkdirat(int dir_fd, std::string_view name, mode_t mode);
std::expected<void, int> rmdir(std::string_view path);
std::expected<void, int> rename(std::string_view from, std::string_view to);
// With `flags` (RENAME_NOREPLACE, ...) through renameat2.
std::expected<void, int> renameat(int from_dir, std::string_view from, int to_dir, std::string_view to,
                                  unsigned flags = 0);
std::expected<void, int> linkat(int from_dir, std::string_view from, int to_dir, std::string_view to, int flags);
std::expected<void, int> symlinkat(std::string_view target, int dir_fd, std::string_view name);
// The link's text; ENAMETOOLONG when it may have been cut short.
std::expected<std::string, int> readlinkat(int dir_fd, std::string_view name);
std::expected<void, int> chmod(std::string_view path, mode_t mode);
std::expected<void, int> access(std::string_view path, int mode);
std::expected<struct statvfs, int> statvfs(std::string_view path);
// A new folder named after `pattern`, whose last six characters are "XXXXXX" (EINVAL otherwise):
// the path made, with those six replaced.
std::expected<std::string, int> mkdtemp(std::string_view pattern);

}  // namespace sys
