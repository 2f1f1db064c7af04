// Reading and listing: read_bytes, read_text, stat, list, and the file classifiers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "confine.h"
#include "fsops.h"
#include "util/sys_calls.h"
#include "util/text.h"
#include "util/walk.h"

using confine::Bridge;
using confine::ConfinedPath;
using confine::GrantedFolder;
using confine::OpenedFile;

namespace fsops {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

template <std::size_t N>
bool in_table(std::string_view ext, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

std::string join_path(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The name of an entry met inside a folder whose own path is known to be clean: every folder
// above it already passed the secret-folder test (the granted folder and the listed path when
// they were resolved, each subfolder before it was entered), and above the last name nothing
// else is tested, so the path is sensitive exactly when this name alone is.
bool entry_is_sensitive(const std::string& name) {
  return confine::components_are_sensitive(std::span<const std::string>(&name, 1));
}

// True when a link that leads outside the folder leads to a secret there, which the listing
// counts as skipped. Only the count depends on it: nothing of what it finds is shown or read.
bool leads_to_secret(const std::string& link) {
  auto resolved = sys::real_path(link);
  return resolved && confine::path_is_sensitive(*resolved);
}

}  // namespace

std::string extension_of(std::string_view name_or_rel) {
  const std::size_t slash = name_or_rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? name_or_rel : name_or_rel.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::to_lower(name.substr(dot + 1));
}

FileKind file_kind(std::string_view name_or_rel) {
  const std::string ext = extension_of(name_or_rel);
  if (ext.empty()) return FileKind::Other;
  if (in_table(ext, TEXT_EXTENSIONS)) return FileKind::Text;
  if (in_table(ext, DOCUMENT_EXTENSIONS)) return FileKind::Document;
  if (in_table(ext, DATA_EXTENSIONS)) return FileKind::Data;
  if (in_table(ext, IMAGE_EXTENSIONS)) return FileKind::Image;
  if (in_table(ext, LEGACY_OFFICE_EXTENSIONS)) return FileKind::LegacyOffice;
  return FileKind::Other;
}

std::optional<std::uint64_t> modified_ms(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0 || nsec < 0 || nsec >= 1'000'000'000) return std::nullopt;
  const auto s = static_cast<std::uint64_t>(sec);
  if (s > (UINT64_MAX - 999) / 1000) return std::nullopt;
  return s * 1000 + static_cast<std::uint64_t>(nsec) / 1'000'000;
}

bool looks_binary(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, std::min(bytes.size(), kBinarySniff)) != nullptr;
}

namespace {

// The whole file, read straight into the container the answer is made of, as read_limited reads
// it: the size from the file's status is a hint only (the file may change while it is read), and
// more than `limit` bytes is "too_large".
template <class Bytes>
Result<Bytes> read_whole(int fd, std::uint64_t size_hint, std::uint64_t limit) {
  Bytes out;
  std::size_t have = 0;
  auto grow = [&out](std::size_t n) {
    if constexpr (std::is_same_v<Bytes, std::string>) {
      out.resize_and_overwrite(n, [](char*, std::size_t m) { return m; });  // read() fills it
    } else {
      out.resize(n);
    }
  };
  // One byte more than the hint, so that the read finding the end needs no more room.
  grow(static_cast<std::size_t>(std::min(size_hint, limit)) + 1);
  for (;;) {
    if (have == out.size()) {
      if (have > limit) break;
      grow(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(have * 2, 65536), limit + 1)));
    }
    TV_TRY(got, as_result(sys::read_some(fd, out.data() + have, out.size() - have)));
    if (got == 0) break;
    have += got;
  }
  if (have > limit) return fail("too_large", confine::kTooLargeToRead);
  out.resize(have);
  return out;
}

}  // namespace

Result<OpenedFile> open_regular(const GrantedFolder& folder, const std::string& abs) {
  return confine::open_checked(folder, abs, kIsFolderUseList, kNotRegularFile);
}

Result<std::vector<std::uint8_t>> read_bytes(const Bridge& bridge, std::string_view grant_id, std::string_view path,
                                             std::uint64_t max) {
  TV_TRY(file, confine::open_granted_file(bridge, grant_id, path));
  const std::uint64_t cap = std::min(max, kMaxReadBytes);
  if (static_cast<std::uint64_t>(file.st.st_size) > cap) {
    return fail("too_large", "The file is larger than " + std::to_string(cap / 1'048'576) + " MB.");
  }
  return read_whole<std::vector<std::uint8_t>>(file.fd.get(), static_cast<std::uint64_t>(file.st.st_size), cap);
}

Result<TextSlice> read_text(const Bridge& bridge, std::string_view grant_id, std::string_view path,
                            std::uint64_t offset, std::uint64_t max) {
  const std::uint64_t n = max == 0 ? 1 : std::min(max, kMaxSliceChars);
  TV_TRY(file, confine::open_granted_file(bridge, grant_id, path));
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  if (size > kMaxReadBytes) {
    return fail("too_large", kTooLargeForTask);
  }
  TV_TRY(bytes, read_whole<std::string>(file.fd.get(), size, kMaxReadBytes));
  if (looks_binary(bytes)) return fail("binary", kLooksBinary);

  std::string decoded = text::valid_utf8(bytes) ? std::move(bytes) : text::decode_lossy(bytes);
  std::string_view all = decoded;
  if (all.starts_with(kBom)) all.remove_prefix(kBom.size());

  TextSlice slice;
  slice.total = text::count_chars_valid(all);  // valid: checked or decoded above
  slice.start = std::min(offset, slice.total);
  slice.end = slice.total - slice.start < n ? slice.total : slice.start + n;
  const std::size_t from = text::byte_offset(all, static_cast<std::size_t>(slice.start));
  const std::string_view rest = all.substr(from);
  slice.text = std::string(rest.substr(0, text::byte_offset(rest, static_cast<std::size_t>(slice.end - slice.start))));
  slice.size = size;
  return slice;
}

Result<std::optional<StatResult>> stat(const Bridge& bridge, std::string_view grant_id, std::string_view path) {
  TV_TRY(folder, confine::resolve_grant(bridge, grant_id));
  auto where = confine::resolve_confined(folder, path, confine::Resolve::AllowRoot);
  if (!where) {
    if (std::string_view(where.error().code) == "not_found") return std::optional<StatResult>();
    return fail(std::move(where.error()));
  }
  const struct stat& st = where->st;
  StatResult r;
  r.kind = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
  r.size = static_cast<std::uint64_t>(st.st_size);
  r.modified_ms = modified_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return std::optional<StatResult>(r);
}

Result<ListResult> list(const Bridge& bridge, std::string_view grant_id, std::string_view path, std::uint32_t depth) {
  TV_TRY(at, confine::locate(bridge, grant_id, path, confine::Resolve::AllowRoot));
  const GrantedFolder* folder = &at.folder;
  const ConfinedPath* where = &at.path;
  if (!S_ISDIR(where->st.st_mode)) return fail("not_folder", where->rel + " is a file, not a folder.");
  const std::uint32_t levels = depth == 0 ? 1 : std::min(depth, kMaxListDepth);
  const std::string rel = where->rel == "." ? std::string() : where->rel;
  ListResult result;
  // The folder the path resolved to, opened for reading through the descriptor that reached it.
  auto dir = sys::openat(where->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir) walk_folder(*folder, dir->get(), where->real, rel, 1, levels, result);
  return result;
}

namespace {

// One entry of a folder being listed.
struct Candidate {
  std::string display;  // the name with invalid UTF-8 replaced
  std::string key;      // display, lower-cased
  std::string raw;      // the name as the system gives it, when it differs from display
  bool dir = false;     // for a link: its target's type
  bool is_link = false;
  std::int32_t status = -1;  // index of a status already read, if any

  const std::string& name() const { return raw.empty() ? display : raw; }
};

}  // namespace

void walk_folder(const GrantedFolder& folder, int dir, const std::string& abs, const std::string& rel,
                 std::uint32_t level, std::uint32_t depth, ListResult& result) {
  if (result.ceiling) return;
  std::vector<walk::DirItem> items;
  if (walk::read_dir(dir, items)) return;

  std::vector<Candidate> kept;
  std::vector<struct stat> statuses;
  kept.reserve(items.size());
  for (walk::DirItem& item : items) {
    Candidate c;
    const bool valid = text::valid_utf8(item.name);
    c.display = valid ? item.name : text::decode_lossy(item.name);
    c.key = text::to_lower(c.display);
    if (is_ignored_name(c.key)) continue;
    if (entry_is_sensitive(c.display)) {
      ++result.skipped_sensitive;
      continue;
    }
    unsigned char type = item.type;
    if (type == DT_UNKNOWN) {
      auto st = sys::fstatat(dir, item.name, AT_SYMLINK_NOFOLLOW);
      if (!st) continue;
      type = S_ISLNK(st->st_mode) ? DT_LNK : S_ISDIR(st->st_mode) ? DT_DIR : DT_REG;
      if (type != DT_LNK) {
        c.status = static_cast<std::int32_t>(statuses.size());
        statuses.push_back(*st);
      }
    }
    if (type == DT_LNK) {
      // The link is read from this folder's descriptor and followed from inside the granted
      // folder; its status is the status of what that reached.
      auto text = sys::readlinkat(dir, item.name);
      if (!text || text->empty()) continue;
      auto target = confine::follow_link(folder, abs, *text);
      if (!target) {
        if (std::string_view(target.error().code) == "sensitive" || leads_to_secret(join_path(abs, item.name))) {
          ++result.skipped_sensitive;
        }
        continue;
      }
      c.status = static_cast<std::int32_t>(statuses.size());
      statuses.push_back(target->st);
      c.is_link = true;
      c.dir = S_ISDIR(target->st.st_mode);
    } else {
      // The status of other entries (their device decides whether they count at all) is read
      // when they are visited: leaving an entry out there keeps the order of the others, so the
      // answer is the same, and a huge folder costs a status read only for the entries that
      // the visit limit lets through.
      c.dir = type == DT_DIR;
    }
    if (!valid) c.raw = std::move(item.name);
    kept.push_back(std::move(c));
  }
  items = {};

  // Only the entries that the visit limit can still reach need their order: they are sorted a
  // slice at a time (each slice the smallest of what is left), so a folder of a million entries
  // costs a selection, not a full sort.
  std::vector<std::uint32_t> order(kept.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&kept](std::uint32_t x, std::uint32_t y) {
    const Candidate& a = kept[x];
    const Candidate& b = kept[y];
    if (a.dir != b.dir) return a.dir;
    if (const int k = a.key.compare(b.key); k != 0) return k < 0;
    if (const int d = a.display.compare(b.display); d != 0) return d < 0;
    return a.name() < b.name();
  };
  std::size_t sorted = 0;
  auto sort_from = [&](std::size_t at) {
    const std::size_t slice = std::max<std::uint64_t>(kListVisited - result.total + 1, 256);
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = order.size() - at <= slice ? order.end() : first + static_cast<std::ptrdiff_t>(slice);
    if (last != order.end()) std::nth_element(first, last, order.end(), before);
    std::sort(first, last, before);
    sorted = static_cast<std::size_t>(last - order.begin());
  };

  for (std::size_t at = 0; at < order.size(); ++at) {
    if (at == sorted) sort_from(at);
    const std::uint32_t index = order[at];
    const Candidate& c = kept[index];
    struct stat st {};
    if (c.status >= 0) {
      st = statuses[static_cast<std::size_t>(c.status)];
    } else if (auto now = sys::fstatat(dir, c.name(), AT_SYMLINK_NOFOLLOW)) {
      st = *now;
    } else {
      continue;
    }
    if (!c.is_link) {
      if (S_ISLNK(st.st_mode)) continue;  // swapped for a link since the folder was read
      if (static_cast<std::uint64_t>(st.st_dev) != folder.dev) continue;
    }
    if (result.total == kListVisited) {
      result.ceiling = true;
      return;
    }
    ++result.total;
    const bool is_dir = S_ISDIR(st.st_mode);
    std::string child_rel = rel.empty() ? c.display : rel + "/" + c.display;
    if (result.entries.size() < kListKept) {
      ListEntry e;
      e.path = child_rel;
      e.dir = is_dir;
      if (!is_dir) {
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.modified_ms = modified_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      }
      result.entries.push_back(std::move(e));
    }
    if (level < depth && is_dir && !c.is_link) {
      // Entered from this folder's descriptor, never through a link: one swapped in since it was
      // looked at cannot lead the listing elsewhere.
      auto sub = sys::openat(dir, c.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (!sub) continue;
      walk_folder(folder, sub->get(), join_path(abs, c.name()), child_rel, level + 1, depth, result);
      if (result.ceiling) return;
    }
  }
}

}  // namespace fsops
