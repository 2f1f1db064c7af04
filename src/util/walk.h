// A depth-first walk of a folder tree, each folder's entries in byte order of their names.
//
// Links are reported as links and never followed; folders on another file system are not
// entered; the caller may skip a folder's contents. Everything below the root is reached
// through descriptors (openat, fdopendir) and an explicit stack, so deep trees cost no
// recursion and a folder renamed during the walk cannot redirect it elsewhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sys.h"

namespace walk {

enum class Kind : std::uint8_t {
  Dir,
  File,   // a regular file
  Link,   // a symbolic link, whatever it points to
  Other,  // device, pipe, socket
  Error,  // a folder that could not be read, or an entry that vanished before it was looked at
};

// One name of a folder as the system gives it, with its type when the system tells it.
struct DirItem {
  std::string name;
  unsigned char type;  // DT_* value; DT_UNKNOWN when the file system does not say
};

// Reads every entry of an open folder ("." and ".." left out) without taking the descriptor
// over; answers errno on failure.
std::optional<int> read_dir(int dir_fd, std::vector<DirItem>& out);
// The same for the folder at `path` (links followed).
std::optional<int> read_dir(const std::string& path, std::vector<DirItem>& out);

class Walker {
 public:
  // `root` is an absolute path of a folder; `root_dev` the device that folders must be on to be
  // entered (the root's own when not given). With `root_ino`, the root's contents are walked only
  // when the folder opened at that path is still that inode.
  explicit Walker(std::string root, std::optional<dev_t> root_dev = std::nullopt,
                  std::optional<ino_t> root_ino = std::nullopt);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Moves to the next entry; false at the end. The root itself is the first entry.
  bool next();
  // Leaves the contents of the current entry (a folder) unvisited.
  void skip() { descend_ = false; }

  Kind kind() const { return kind_; }
  // errno of an Error entry.
  int error() const { return error_; }
  // 0 for the root, 1 for its entries, and so on.
  std::uint32_t depth() const { return depth_; }
  // The entry's name as the system gives it (for the root, the last name of its path).
  std::string_view name() const;
  // Absolute path: the root's path joined with the entry's names by "/".
  std::string_view path() const { return path_; }
  // Path below the root, names joined by "/"; empty for the root.
  std::string_view rel() const;
  // A descriptor of the folder that holds the current entry, for *at() calls on name(); -1 for
  // the root. Valid until the next call of next().
  int parent_fd() const;

 private:
  struct Item {
    std::uint32_t offset, length;
    unsigned char type;
  };
  struct Frame {
    sys::Fd fd;
    std::string names;  // every name of the folder, back to back
    std::vector<Item> items;
    std::size_t next = 0;
    std::size_t path_len = 0;  // length of the folder's own path in path_
  };

  bool enter_current();
  void pop();

  std::string root_;
  std::optional<dev_t> dev_;
  std::optional<ino_t> ino_;
  std::vector<Frame> stack_;
  std::vector<DirItem> scratch_;
  std::string path_;
  std::size_t name_pos_ = 0;
  Kind kind_ = Kind::Error;
  int error_ = 0;
  std::uint32_t depth_ = 0;
  bool started_ = false;
  bool descend_ = false;
};

}  // namespace walk
