// Paths confined to a granted folder: the checks of the text, the walk on disk, and opening and
// reading files with a check of where the descriptor really is.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "confine.h"
#include "util/path.h"
#include "util/sys_calls.h"
#include "util/text.h"

namespace confine {
namespace {

BridgeError refused(std::string message) { return BridgeError("refused", std::move(message)); }

bool is_absolute_form(std::string_view t) {
  if (t == "/" || t == "~") return true;
  if (t.starts_with('/') || t.starts_with("~/")) return true;
  if (t.size() >= 2 && t[1] == ':' && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'))) return true;
  return false;
}

BridgeError not_found(const std::string& rel) { return BridgeError("not_found", "Not found: " + rel + "."); }
BridgeError part_is_file(const std::string& rel) {
  return BridgeError("not_found", "Not found: " + rel + " (a part of it is a file).");
}

// Anything that is neither a regular file, a folder nor a link. Opening a device node can act
// on the device (a tape rewinds, a modem line drops), so such entries are refused by their
// status before any open.
bool is_special(mode_t m) { return S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m); }

}  // namespace

bool lies_in(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  if (path.size() == folder.size()) return true;
  if (!folder.empty() && folder.back() == '/') return true;
  return path[folder.size()] == '/';
}

std::vector<std::string> path_prefixes(std::span<const std::string> names, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  std::string acc;
  for (std::size_t k = 0; k < names.size() && k <= to; ++k) {
    if (k > 0) acc.push_back('/');
    acc += names[k];
    if (k >= from) out.push_back(acc);
  }
  return out;
}

namespace {

// Links followed in one resolution before it gives up, as the kernel does.
constexpr int kMaxLinks = 40;

std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t slash = text.find('/', i);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view piece = text.substr(i, slash - i);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    i = slash + 1;
  }
  return out;
}

// The text of the link open at `fd` (O_PATH | O_NOFOLLOW); empty when it cannot be read.
std::string link_text(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// A walk down a granted folder through descriptors: each name is opened with openat from the
// descriptor of the folder that holds it, never following a link, so a folder swapped for a link
// anywhere on the way cannot lead the walk outside. A link is followed only by walking its text
// again from inside the folder (the folder that holds it for a relative one, the granted folder
// for an absolute one that names a path inside it).
class Walk {
 public:
  enum class Stop { missing, part_is_file, outside, other_disk, sensitive, gone, io };
  struct Stopped {
    Stop why;
    int err = 0;
    std::size_t at = 0;  // the name where a main walk stopped
  };
  using Step = std::optional<Stopped>;

  explicit Walk(const GrantedFolder& folder) : folder_(folder) {}

  // The granted folder: the descriptor its check found, or else the folder opened by its path
  // and checked to be the grant's folder.
  Step open_root() {
    if (folder_.fd && *folder_.fd) {
      root_ = folder_.fd->get();
      dirs_.emplace_back();
      st_known_ = false;
      return std::nullopt;
    }
    auto opened = sys::open(folder_.path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!opened) return Stopped{Stop::gone};
    sys::Fd root = std::move(*opened);
    struct stat st {};
    if (::fstat(root.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != folder_.dev ||
        static_cast<std::uint64_t>(st.st_ino) != folder_.ino) {
      return Stopped{Stop::gone};
    }
    root_ = root.get();
    dirs_.push_back(std::move(root));
    st_ = st;
    st_known_ = true;
    return std::nullopt;
  }

  // Opens what the names lead to in one call where the kernel confines the lookup itself
  // (openat2 beneath the folder, no link, no other file system on the way). False when it cannot
  // tell (a link anywhere, another file system, a missing name, a kernel without it): the walk
  // then goes name by name. Only what the names reach is kept, so nothing may be walked after it.
  bool descend_at_once(std::span<const std::string> parts) {
    static std::atomic<bool> unsupported{false};
    if (parts.empty() || unsupported.load(std::memory_order_relaxed)) return false;
    std::string path;
    for (const auto& part : parts) {
      if (!path.empty()) path.push_back('/');
      path += part;
    }
    struct open_how how {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    sys::Fd fd(static_cast<int>(::syscall(SYS_openat2, top(), path.c_str(), &how, sizeof how)));
    if (!fd) {
      if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) unsupported.store(true);
      return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != folder_.dev) {
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      names_.insert(names_.end(), parts.begin(), parts.end());
      dirs_.push_back(std::move(fd));
    } else {
      names_.insert(names_.end(), parts.begin(), parts.end() - 1);
      leaf_ = std::move(fd);
      leaf_name_ = parts.back();
    }
    st_ = st;
    st_known_ = true;
    return true;
  }

  // Walks the names from where the walk is. The last one is followed when it is a link only
  // with follow_last; every other link is followed. ".." steps back along the folders walked.
  Step walk(std::span<const std::string> parts, bool follow_last) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& part = parts[i];
      const bool last = i + 1 == parts.size();
      if (leaf_) return Stopped{Stop::part_is_file, 0, i};
      if (part == "..") {
        if (dirs_.size() == 1) return Stopped{Stop::outside, 0, i};
        dirs_.pop_back();
        names_.pop_back();
        st_known_ = false;
        continue;
      }
      auto opened = sys::openat(top(), part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (!opened) {
        const int err = opened.error();
        if (err == ENOENT) return Stopped{Stop::missing, err, i};
        if (err == ENOTDIR) return Stopped{Stop::part_is_file, err, i};
        return Stopped{Stop::io, err, i};
      }
      sys::Fd fd = std::move(*opened);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return Stopped{Stop::io, errno, i};
      if (S_ISLNK(st.st_mode)) {
        if (last && !follow_last) {
          leaf_ = std::move(fd);
          leaf_name_ = part;
          st_ = st;
          st_known_ = true;
          return std::nullopt;
        }
        if (auto stop = follow(fd.get())) {
          stop->at = i;
          return stop;
        }
        if (!last && leaf_) return Stopped{Stop::part_is_file, 0, i};
        continue;
      }
      if (static_cast<std::uint64_t>(st.st_dev) != folder_.dev) return Stopped{Stop::other_disk, 0, i};
      if (S_ISDIR(st.st_mode)) {
        dirs_.push_back(std::move(fd));
        names_.push_back(part);
      } else {
        if (!last) return Stopped{Stop::part_is_file, 0, i};
        leaf_ = std::move(fd);
        leaf_name_ = part;
      }
      st_ = st;
      st_known_ = true;
    }
    return std::nullopt;
  }

  // Follows the link open at `fd` from the folder that holds it. Whatever keeps the link from
  // leading to something inside the folder (a missing target, a file on the way, a loop) is
  // "outside"; a secret target is "sensitive".
  Step follow(int fd) { return follow_text(link_text(fd)); }

  // Follows a link with this text from where the walk is.
  Step follow_text(const std::string& text) {
    if (text.empty() || ++links_ > kMaxLinks) return Stopped{Stop::outside};
    Step stop;
    if (text.front() == '/') {
      if (lies_in(text, folder_.path)) {
        to_root();
        stop = walk(split_names(std::string_view(text).substr(folder_.path.size())), true);
      } else {
        stop = reenter(text);
      }
    } else {
      const auto parts = split_names(text);
      stop = walk(parts, true);
      // A relative link that climbs above the granted folder may come back into it by another
      // name: the path the system makes of it is walked again from the folder, if it lies there.
      if (stop && stop->why == Stop::outside && dirs_.size() == 1 && stop->at < parts.size() &&
          parts[stop->at] == "..") {
        std::string rest = folder_.path;
        for (std::size_t k = stop->at; k < parts.size(); ++k) rest += "/" + parts[k];
        stop = reenter(rest);
      }
    }
    if (stop) {
      if (stop->why != Stop::sensitive && stop->why != Stop::other_disk) stop->why = Stop::outside;
      return stop;
    }
    if (path_is_sensitive(real())) return Stopped{Stop::sensitive};
    return std::nullopt;
  }

  // The real path of where the walk is.
  std::string real() const {
    std::string out = folder_.path;
    for (const auto& n : names_) out = fspath::join(out, n);
    if (leaf_) out = fspath::join(out, leaf_name_);
    return out;
  }

  // Moves out the descriptor of where the walk is (a copy of a borrowed one).
  sys::Fd take() {
    if (leaf_) return std::move(leaf_);
    if (dirs_.size() == 1 && !dirs_[0]) return sys::Fd(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    return std::move(dirs_.back());
  }
  sys::Fd take_leaf() { return std::move(leaf_); }
  // The status of where the walk is, when it was read on the way.
  const struct stat* status() const { return st_known_ ? &st_ : nullptr; }
  // Back to the granted folder.
  void to_root() {
    dirs_.resize(1);
    names_.clear();
    leaf_.reset();
    st_known_ = false;
  }
  bool at_leaf() const { return static_cast<bool>(leaf_); }

 private:
  int top() const { return dirs_.size() == 1 ? root_ : dirs_.back().get(); }

  // An absolute path that does not name the folder as the folder's own path does (it goes
  // through another link, or climbs out and back in): the path the system resolves it to, when
  // that lies inside the folder, is walked from the folder. The text only chooses names; the walk
  // itself stays inside.
  Step reenter(const std::string& path) {
    if (sys::has_nul(path) || ++links_ > kMaxLinks) return Stopped{Stop::outside};
    auto target = sys::real_path(path);
    if (!target || !lies_in(*target, folder_.path)) return Stopped{Stop::outside};
    to_root();
    return walk(split_names(std::string_view(*target).substr(folder_.path.size())), true);
  }

  const GrantedFolder& folder_;
  int root_ = -1;  // the granted folder, owned by dirs_[0] only when opened here
  std::vector<sys::Fd> dirs_;
  std::vector<std::string> names_;  // real names of dirs_[1..] below the granted folder
  sys::Fd leaf_;                    // where the walk is when that is not a folder
  std::string leaf_name_;
  struct stat st_ {};  // the status of where the walk is, when st_known_
  bool st_known_ = false;
  int links_ = 0;
};

// The error of a walk that stopped, for the relative path `rel`.
BridgeError stopped_error(const Walk::Stopped& s, const std::string& rel) {
  switch (s.why) {
    case Walk::Stop::missing: return not_found(rel);
    case Walk::Stop::part_is_file: return part_is_file(rel);
    case Walk::Stop::outside: return refused(kLinkOutside);
    case Walk::Stop::other_disk: return refused(kOtherDisk);
    case Walk::Stop::sensitive: return BridgeError("sensitive", kSensitive);
    case Walk::Stop::gone: return BridgeError("folder_gone", kFolderGone);
    case Walk::Stop::io: break;
  }
  return BridgeError::from_io(s.err);
}

}  // namespace

Result<ConfinedPath> resolve_confined(const GrantedFolder& folder, std::string_view text, Resolve how) {
  const bool allow_root = has(how, Resolve::AllowRoot);
  const bool allow_missing = has(how, Resolve::AllowMissing);
  const bool follow_last = !has(how, Resolve::NoFollowLast);
  if (text::count_chars(text) > kMaxPathChars) {
    return std::unexpected(
        refused("The path is too long (more than " + std::to_string(kMaxPathChars) + " characters)."));
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::unexpected(refused(kControlCharInPath));
  }
  if (text.find('\\') != std::string_view::npos) {
    return std::unexpected(refused(kBackslashInPath));
  }
  if (is_absolute_form(text)) {
    return std::unexpected(refused(kAbsolutePath));
  }

  ConfinedPath out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t slash = text.find('/', i);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view piece = text.substr(i, slash - i);
    i = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::unexpected(refused("The path may not leave the chosen folder (no \"..\")."));
    if (text::count_chars(piece) > kMaxNameChars) {
      return std::unexpected(
          refused("A name in the path is too long (more than " + std::to_string(kMaxNameChars) + " characters)."));
    }
    out.names.emplace_back(piece);
  }
  if (out.names.size() > kMaxDepth) {
    return std::unexpected(refused("The path is too deep (more than " + std::to_string(kMaxDepth) + " levels)."));
  }
  if (out.names.empty() && !allow_root) return std::unexpected(refused(kEmptyPath));
  if (components_are_sensitive(out.names)) return fail("sensitive", kSensitive);
  if (path_is_sensitive(folder.path)) return fail("sensitive", kSensitive);

  if (out.names.empty()) {
    out.rel = ".";
  } else {
    for (std::size_t k = 0; k < out.names.size(); ++k) {
      if (k > 0) out.rel.push_back('/');
      out.rel += out.names[k];
    }
  }

  Walk walk(folder);
  if (auto stop = walk.open_root()) return std::unexpected(stopped_error(*stop, out.rel));
  std::optional<Walk::Stopped> stop;
  if (!walk.descend_at_once(out.names)) stop = walk.walk(out.names, false);
  if (stop) {
    const std::size_t n = out.names.size();
    if (stop->why != Walk::Stop::missing || !allow_missing) return std::unexpected(stopped_error(*stop, out.rel));
    std::string result = walk.real();
    for (std::size_t r = stop->at; r < n; ++r) result = fspath::join(result, out.names[r]);
    out.real = result;
    out.abs = std::move(result);
    if (n >= 2) out.missing = path_prefixes(out.names, stop->at, n - 2);
    out.exists = false;
    out.is_link = false;
    return out;
  }
  out.abs = walk.real();
  out.real = out.abs;
  if (walk.at_leaf() && walk.status() && S_ISLNK(walk.status()->st_mode)) {
    // The last name is a link, to follow from the folder that holds it.
    out.is_link = true;
    if (follow_last) {
      out.link = walk.take_leaf();
      if (auto failed = walk.follow(out.link.get())) return std::unexpected(stopped_error(*failed, out.rel));
      out.real = walk.real();
    }
  }
  if (walk.status()) out.st = *walk.status();
  out.fd = walk.take();
  if (!walk.status() && ::fstat(out.fd.get(), &out.st) != 0) return fail_io(errno);
  if (!lies_in(out.real, folder.path) || !lies_in(out.abs, folder.path)) return fail("refused", kLinkOutside);
  return out;
}

namespace {

Result<ConfinedPath> follow_from(const GrantedFolder& folder, std::span<const std::string> dir,
                                 const std::string& text) {
  Walk walk(folder);
  if (auto stop = walk.open_root()) return std::unexpected(stopped_error(*stop, "."));
  // The folder that holds the link is walked again: if it is no longer there, neither is a
  // target to reach from it.
  if (walk.walk(dir, true) || walk.at_leaf()) return fail("refused", kLinkOutside);
  if (auto stop = walk.follow_text(text)) return std::unexpected(stopped_error(*stop, "."));
  ConfinedPath out;
  out.real = walk.real();
  out.abs = out.real;
  out.is_link = true;
  if (walk.status()) out.st = *walk.status();
  out.fd = walk.take();
  if (!walk.status() && ::fstat(out.fd.get(), &out.st) != 0) return fail_io(errno);
  return out;
}

}  // namespace

Result<ConfinedPath> follow_link(const GrantedFolder& folder, const std::string& dir, const std::string& text) {
  if (!lies_in(dir, folder.path)) return fail("refused", kLinkOutside);
  return follow_from(folder, split_names(std::string_view(dir).substr(folder.path.size())), text);
}

Result<void> check_moved_link(const GrantedFolder& folder, const ConfinedPath& link, const ConfinedPath& to) {
  if (!link.is_link || !link.link) return {};
  const auto leaves = [] { return fail("refused", kLinkLeavesFolder); };
  const auto climbs = [](std::span<const std::string> parts) {
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
  };
  const std::string text = link_text(link.link.get());
  if (text.empty() || !lies_in(to.real, folder.path)) return leaves();
  Walk walk(folder);
  if (auto stop = walk.open_root()) return std::unexpected(stopped_error(*stop, "."));
  std::vector<std::string> parts;
  if (text.front() == '/') {
    std::string inside = text;
    if (!lies_in(inside, folder.path)) {
      auto target = sys::real_path(text);
      if (!target || !lies_in(*target, folder.path)) return leaves();
      inside = std::move(*target);
    }
    parts = split_names(std::string_view(inside).substr(folder.path.size()));
  } else {
    auto dir = split_names(std::string_view(to.real).substr(folder.path.size()));
    if (!dir.empty()) dir.pop_back();
    parts = split_names(text);
    // The folders the move will make hold nothing yet: a ".." out of one is taken here, and a
    // target inside one lies inside the folder as long as it climbs no further.
    std::size_t unmade = to.exists ? 0 : to.missing.size();
    std::size_t k = 0;
    for (; unmade > 0 && k < parts.size() && parts[k] == ".."; ++k, --unmade) dir.pop_back();
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k));
    if (unmade > 0) {
      if (climbs(parts)) return leaves();
      if (components_are_sensitive(parts)) return fail("sensitive", kSensitive);
      return {};
    }
    if (walk.walk(dir, true) || walk.at_leaf()) return leaves();
  }
  auto stop = walk.walk(parts, true);
  std::string real = walk.real();
  if (stop && stop->why == Walk::Stop::missing) {
    // A name that is not there yet, below a folder inside: the link leads nowhere outside unless
    // what follows climbs back up.
    const auto rest = std::span<const std::string>(parts).subspan(stop->at);
    if (climbs(rest)) return leaves();
    for (const auto& name : rest) real = fspath::join(real, name);
  } else if (stop) {
    if (stop->why == Walk::Stop::sensitive || stop->why == Walk::Stop::other_disk) {
      return std::unexpected(stopped_error(*stop, "."));
    }
    return leaves();
  }
  if (path_is_sensitive(real)) return fail("sensitive", kSensitive);
  return {};
}

std::expected<sys::Fd, int> open_nofollow(const std::string& path) {
  return sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

Result<void> verify_opened(const GrantedFolder& folder, int fd) {
  auto where = sys::fd_path(fd);
  if (!where) return fail_io(where.error());
  if (path_is_sensitive(*where)) return fail("sensitive", kSensitive);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_io(errno);
  const auto dev = static_cast<std::uint64_t>(st.st_dev);
  if (dev != folder.dev || !lies_in(*where, folder.path)) return fail("refused", kOpenedOutside);
  // The folder is still the grant's folder at that path (a final link is no folder).
  auto now = sys::lstat(folder.path);
  if (!now || !S_ISDIR(now->st_mode) || static_cast<std::uint64_t>(now->st_dev) != dev ||
      static_cast<std::uint64_t>(now->st_ino) != folder.ino) {
    return fail("folder_gone", kFolderGone);
  }
  return {};
}

Result<std::string> read_limited(int fd, std::uint64_t limit) {
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The size is a hint only: the file may grow or shrink while it is read.
    if (size < cap) out.reserve(static_cast<std::size_t>(size) + 1);
  }
  char buf[65536];
  while (out.size() < cap) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, cap - out.size());
    auto got = sys::read_some(fd, buf, static_cast<std::size_t>(want));
    if (!got) return fail_io(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  if (out.size() > limit) return fail("too_large", kTooLargeToRead);
  return out;
}

namespace {

// The checks of a descriptor just opened for reading: a regular file ("is_folder" /
// "not_regular" with the caller's messages) whose descriptor lies in the folder.
Result<OpenedFile> checked_file(const GrantedFolder& folder, sys::Fd fd, const std::string& folder_msg,
                                const std::string& special_msg) {
  OpenedFile file;
  file.fd = std::move(fd);
  if (::fstat(file.fd.get(), &file.st) != 0) return fail_io(errno);
  if (S_ISDIR(file.st.st_mode)) return fail("is_folder", folder_msg);
  if (!S_ISREG(file.st.st_mode)) return fail("not_regular", special_msg);
  TV_CHECK(verify_opened(folder, file.fd.get()));
  return file;
}

}  // namespace

Result<OpenedFile> open_checked(const GrantedFolder& folder, const std::string& path, const std::string& folder_msg,
                                const std::string& special_msg) {
  if (auto pre = sys::lstat(path)) {
    if (S_ISDIR(pre->st_mode)) return fail("is_folder", folder_msg);
    if (is_special(pre->st_mode)) return fail("not_regular", special_msg);
  }
  auto fd = open_nofollow(path);
  if (!fd) return fail_io(fd.error());
  return checked_file(folder, std::move(*fd), folder_msg, special_msg);
}

Result<OpenedFile> open_confined_file(const GrantedFolder& folder, const ConfinedPath& path) {
  const std::string folder_msg = path.rel + " is a folder. Use list_folder to see what is in it.";
  const std::string special_msg = path.rel + " is not a regular file.";
  if (!path.fd) return std::unexpected(not_found(path.rel));
  // The entry the resolution reached is opened for reading through its own descriptor, so what
  // is read is what was resolved inside the folder, whatever has been renamed since. Its kind is
  // judged first: opening a device can act on it.
  const struct stat& pre = path.st;
  if (S_ISDIR(pre.st_mode)) return fail("is_folder", folder_msg);
  if (!S_ISREG(pre.st_mode)) return fail("not_regular", special_msg);
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path.fd.get());
  OpenedFile file;
  file.fd = sys::Fd(::open(proc, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) return fail_io(errno == ENOENT ? EIO : errno);
  file.st = pre;  // the same file: the descriptor's own link reopens exactly it
  // It was reached from the granted folder's descriptor, so the folder's identity was checked
  // then; what is left to see is that it has not been moved out of the folder since.
  auto where = sys::fd_path(file.fd.get());
  if (!where) return fail_io(where.error());
  if (path_is_sensitive(*where)) return fail("sensitive", kSensitive);
  if (!lies_in(*where, folder.path)) return fail("refused", kOpenedOutside);
  return file;
}

Result<LocatedPath> locate(const Bridge& bridge, std::string_view grant_id, std::string_view path, Resolve how) {
  TV_TRY(folder, resolve_grant(bridge, grant_id));
  TV_TRY(where, resolve_confined(folder, path, how));
  return LocatedPath{std::move(folder), std::move(where)};
}

Result<OpenedFile> open_granted_file(const Bridge& bridge, std::string_view grant_id, std::string_view path) {
  TV_TRY(at, locate(bridge, grant_id, path));
  return open_confined_file(at.folder, at.path);
}

}  // namespace confine
