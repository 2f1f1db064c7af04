// Paths confined to a granted folder: the checks of the text, the walk on disk, and opening and
// reading files with a check of where the descriptor really is.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "confine.h"
#include "fsops.h"
#include "util/text.h"

namespace confine {
namespace {

BridgeError refused(std::string message) { return BridgeError("refused", std::move(message)); }

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> canonical(const std::string& path) {
  if (sys::has_nul(path)) return std::nullopt;
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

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

Result<ConfinedPath> resolve_confined(const GrantedFolder& folder, std::string_view text, bool allow_root,
                                      bool allow_missing) {
  if (text::count_chars(text) > kMaxPathChars) {
    return std::unexpected(refused("The path is too long (more than " + std::to_string(kMaxPathChars) + " characters)."));
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::unexpected(refused("The path contains a control character."));
  }
  if (text.find('\\') != std::string_view::npos) {
    return std::unexpected(
        refused("Use / as the separator, never a backslash. Paths are relative to the chosen folder."));
  }
  if (is_absolute_form(text)) {
    return std::unexpected(refused("The path must be relative to the chosen folder, not absolute."));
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
  if (out.names.empty() && !allow_root) return std::unexpected(refused("The path is empty."));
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

  const std::size_t n = out.names.size();
  std::string current = folder.path;
  out.abs = folder.path;
  for (std::size_t k = 0; k < n; ++k) {
    const bool last = k + 1 == n;
    std::string next = join(current, out.names[k]);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        if (!allow_missing) return std::unexpected(not_found(out.rel));
        std::string result = current;
        for (std::size_t r = k; r < n; ++r) result = join(result, out.names[r]);
        if (!lies_in(result, folder.path)) return fail("refused", kLinkOutside);
        out.real = result;
        out.abs = std::move(result);
        if (n >= 2) out.missing = path_prefixes(out.names, k, n - 2);
        out.exists = false;
        out.is_link = false;
        return out;
      }
      if (err == ENOTDIR) return std::unexpected(part_is_file(out.rel));
      return fail_io(err);
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = canonical(next);
      if (!target || !lies_in(*target, folder.path)) return fail("refused", kLinkOutside);
      if (path_is_sensitive(*target)) return fail("sensitive", kSensitive);
      struct stat tst {};
      if (::stat(target->c_str(), &tst) != 0) return fail("refused", kLinkOutside);
      if (static_cast<std::uint64_t>(tst.st_dev) != folder.dev) return fail("refused", kOtherDisk);
      if (!last && !S_ISDIR(tst.st_mode)) return std::unexpected(part_is_file(out.rel));
      if (last) {
        out.abs = next;
        out.is_link = true;
      }
      current = std::move(*target);
    } else {
      if (static_cast<std::uint64_t>(st.st_dev) != folder.dev) return fail("refused", kOtherDisk);
      if (!last && !S_ISDIR(st.st_mode)) return std::unexpected(part_is_file(out.rel));
      if (last) out.abs = next;
      current = std::move(next);
    }
  }
  out.real = std::move(current);
  if (!lies_in(out.real, folder.path) || !lies_in(out.abs, folder.path)) return fail("refused", kLinkOutside);
  return out;
}

std::expected<sys::Fd, int> open_nofollow(const std::string& path) {
  if (sys::has_nul(path)) return std::unexpected(EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  return sys::Fd(fd);
}

Result<void> verify_opened(const GrantedFolder& folder, int fd) {
  auto where = sys::fd_path(fd);
  if (!where) return fail_io(where.error());
  if (path_is_sensitive(*where)) return fail("sensitive", kSensitive);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_io(errno);
  const auto dev = static_cast<std::uint64_t>(st.st_dev);
  if (dev != folder.dev || !lies_in(*where, folder.path)) return fail("refused", kOpenedOutside);
  auto again = check_folder(folder.path, std::pair{dev, folder.ino});
  if (!again) return std::unexpected(std::move(again.error()));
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

// Opens a path that must be a regular file, with the messages of the caller.
Result<OpenedFile> open_checked(const GrantedFolder& folder, const std::string& path, const std::string& folder_msg,
                                const std::string& special_msg) {
  struct stat pre {};
  if (!sys::has_nul(path) && ::lstat(path.c_str(), &pre) == 0) {
    if (S_ISDIR(pre.st_mode)) return fail("is_folder", folder_msg);
    if (is_special(pre.st_mode)) return fail("not_regular", special_msg);
  }
  auto fd = open_nofollow(path);
  if (!fd) return fail_io(fd.error());
  OpenedFile file;
  file.fd = std::move(*fd);
  if (::fstat(file.fd.get(), &file.st) != 0) return fail_io(errno);
  if (S_ISDIR(file.st.st_mode)) return fail("is_folder", folder_msg);
  if (!S_ISREG(file.st.st_mode)) return fail("not_regular", special_msg);
  if (auto ok = verify_opened(folder, file.fd.get()); !ok) return std::unexpected(std::move(ok.error()));
  return file;
}

}  // namespace

Result<OpenedFile> open_confined_file(const GrantedFolder& folder, const ConfinedPath& path) {
  return open_checked(folder, path.real, path.rel + " is a folder. Use list_folder to see what is in it.",
                      path.rel + " is not a regular file.");
}

}  // namespace confine

namespace fsops {

Result<OpenedFile> open_regular(const GrantedFolder& folder, const std::string& abs) {
  return confine::open_checked(folder, abs, "This is a folder. Use list_folder to see what is in it.",
                               "This is not a regular file.");
}

}  // namespace fsops
