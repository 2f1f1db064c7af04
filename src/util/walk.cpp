#include "util/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/sys_calls.h"

namespace walk {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Kind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::Dir;
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

}  // namespace

std::optional<int> read_dir(int dir_fd, std::vector<DirItem>& out) {
  out.clear();
  // The stream takes the descriptor over; the caller keeps its own.
  sys::Fd fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd) return errno;
  auto dir = sys::open_dir(std::move(fd));
  if (!dir) return dir.error();
  // The duplicate shares the file offset with dir_fd: start from the top whatever was read.
  ::rewinddir(dir->get());
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir->get());
    if (!d) break;
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.push_back({std::string(n), d->d_type});
  }
  if (errno != 0) return errno;
  return std::nullopt;
}

std::optional<int> read_dir(const std::string& path, std::vector<DirItem>& out) {
  out.clear();
  auto fd = sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return fd.error();
  return read_dir(fd->get(), out);
}

Walker::Walker(std::string root, std::optional<dev_t> root_dev, std::optional<ino_t> root_ino)
    : root_(std::move(root)), dev_(root_dev), ino_(root_ino) {}

Walker::~Walker() {
  while (!stack_.empty()) pop();
}

void Walker::pop() { stack_.pop_back(); }

std::string_view Walker::name() const { return std::string_view(path_).substr(name_pos_); }

std::string_view Walker::rel() const {
  if (depth_ == 0) return {};
  std::size_t skip = root_.size();
  if (skip == 0 || root_.back() != '/') ++skip;
  return std::string_view(path_).substr(skip);
}

int Walker::parent_fd() const { return depth_ == 0 || stack_.empty() ? -1 : stack_.back().fd.get(); }

bool Walker::enter_current() {
  auto opened = depth_ == 0 ? sys::open(root_, kDirFlags)
                            : sys::openat(stack_.back().fd.get(), std::string_view(path_).substr(name_pos_), kDirFlags);
  if (!opened) {
    error_ = opened.error();
    return false;
  }
  sys::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error_ = errno;
    return false;
  }
  // A mount point: its contents are another file system. Or a root that was replaced by another
  // folder since the caller looked at it.
  if ((dev_ && st.st_dev != *dev_) || (depth_ == 0 && ino_ && st.st_ino != *ino_)) return true;
  if (auto err = read_dir(fd.get(), scratch_)) {
    error_ = *err;
    return false;
  }
  Frame f;
  f.fd = std::move(fd);
  f.path_len = path_.size();
  std::size_t bytes = 0;
  for (const DirItem& d : scratch_) bytes += d.name.size();
  f.names.reserve(bytes);
  f.items.reserve(scratch_.size());
  for (const DirItem& d : scratch_) {
    f.items.push_back({static_cast<std::uint32_t>(f.names.size()), static_cast<std::uint32_t>(d.name.size()), d.type});
    f.names += d.name;
  }
  const std::string& names = f.names;
  std::sort(f.items.begin(), f.items.end(), [&names](const Item& a, const Item& b) {
    return std::string_view(names).substr(a.offset, a.length) < std::string_view(names).substr(b.offset, b.length);
  });
  stack_.push_back(std::move(f));
  return true;
}

bool Walker::next() {
  if (!started_) {
    started_ = true;
    path_ = root_;
    const std::size_t slash = root_.find_last_of('/');
    name_pos_ = slash == std::string::npos || root_.size() == 1 ? 0 : slash + 1;
    depth_ = 0;
    auto st = sys::lstat(root_);
    if (!st) {
      kind_ = Kind::Error;
      error_ = st.error();
      descend_ = false;
      return true;
    }
    if (!dev_) dev_ = st->st_dev;
    kind_ = kind_of_mode(st->st_mode);
    descend_ = kind_ == Kind::Dir;
    return true;
  }
  if (descend_) {
    descend_ = false;
    if (!enter_current()) {
      // Reported once, on the folder's own path; its siblings come next.
      kind_ = Kind::Error;
      return true;
    }
  }
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.next == f.items.size()) {
      pop();
      continue;
    }
    const Item it = f.items[f.next++];
    path_.resize(f.path_len);
    if (path_.empty() || path_.back() != '/') path_ += '/';
    name_pos_ = path_.size();
    path_.append(f.names, it.offset, it.length);
    depth_ = static_cast<std::uint32_t>(stack_.size());
    switch (it.type) {
      case DT_DIR: kind_ = Kind::Dir; break;
      case DT_REG: kind_ = Kind::File; break;
      case DT_LNK: kind_ = Kind::Link; break;
      case DT_UNKNOWN: {
        if (auto st = sys::fstatat(f.fd.get(), std::string_view(path_).substr(name_pos_), AT_SYMLINK_NOFOLLOW)) {
          kind_ = kind_of_mode(st->st_mode);
        } else {
          kind_ = Kind::Error;
          error_ = st.error();
        }
        break;
      }
      default: kind_ = Kind::Other; break;
    }
    descend_ = kind_ == Kind::Dir;
    return true;
  }
  kind_ = Kind::Error;
  return false;
}

}  // namespace walk
