// Installing a verified release archive into the program folder:
//
//   <root>/current -> versions/<version>          (relative link, swapped atomically)
//   <root>/versions/<version>/bin/talvenmir ...
//
// The archive is read from the verified download (itself staged in <root>/versions) and unpacked
// into a staging folder of this user's inside <root>/versions, checked, synced, started once
// with "--version", renamed into place, and only then does `current` change. The running version's folder stays for a rollback. libarchive reads; the
// entries are written here, relative to the staging folder and never through a link, because
// libarchive's disk writer briefly sets the process-wide umask to 0, which other threads of the
// app would see.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "confine.h"
#include "shell/relaunch.h"
#include "updater.h"
#include "updater/tar_guard.h"
#include "util/hash.h"
#include "util/sys.h"
#include "util/sys_calls.h"
#include "util/text.h"
#include "util/walk.h"

namespace updater {
namespace {

// One block of an entry's data, where the entry has more.
struct Block {
  const char* data = nullptr;
  std::size_t length = 0;
  la_int64_t offset = 0;
};

// What the install has taken so far, against its limits.
struct Budget {
  std::uint64_t bytes = 0;
  // Of the current entry's declared size, what no block has used yet: a file's blocks lie inside
  // the size it declares, which was counted whole when its header was read.
  std::uint64_t declared_left = 0;
  std::uint64_t folder_steps = 0;
  // The entries' names, link targets and owner names.
  std::uint64_t name_bytes = 0;
};

// The entry's next block, counted toward the install's limit whether it is written or skipped:
// the reader would otherwise decompress skipped data unseen. None at the entry's end.
std::expected<std::optional<Block>, std::string> next_block(archive* in, Budget& budget, const ArchiveLimits& limits,
                                                            const std::string& bomb) {
  const void* data = nullptr;
  Block b;
  const int r = archive_read_data_block(in, &data, &b.length, &b.offset);
  if (r == ARCHIVE_EOF) return std::nullopt;
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(std::string("the update archive is damaged"));
  const std::uint64_t covered = std::min<std::uint64_t>(b.length, budget.declared_left);
  budget.declared_left -= covered;
  const std::uint64_t extra = b.length - covered;
  if (extra > limits.max_bytes - budget.bytes) return std::unexpected(bomb);
  budget.bytes += extra;
  b.data = static_cast<const char*>(data);
  return b;
}

// The relative name of an entry with "." parts and empty parts dropped; none when it is absolute
// or climbs with "..".
std::optional<std::string> clean_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t end = name.find('/', i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(i, end - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = end + 1;
  }
  return out;
}

// A name as an error quotes it: a name may be as long as the names' limit allows.
std::string shown_name(std::string_view name) { return text::cut_for_message(name, 200); }

// A link stays inside the staging folder: relative, its ".." parts only at the start and never
// above the folder. With every link held to this, no chain of links leads out either.
bool link_stays_inside(const std::string& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(std::count(entry.begin(), entry.end(), '/'));
  bool climbing = true;
  std::size_t i = 0;
  while (i <= target.size()) {
    std::size_t end = target.find('/', i);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(i, end - i);
    if (part == "..") {
      if (!climbing || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      climbing = false;
    }
    i = end + 1;
  }
  return true;
}

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};

// Why an entry could not be written, after the error's start that names it.
std::string unpack_failure(const std::string& failed, int err) {
  switch (err) {
    case ENAMETOOLONG: return failed + ": a part of the name is longer than the file system allows";
    case EEXIST: return failed + ": the name is in the archive twice";
    case ENOTDIR:
    case ELOOP: return failed + ": a part of the way to it is not a folder";
    default: return write_failure(failed, err);
  }
}

// Where the last entry's folder was opened, kept while the next entries share it: an archive's
// entries come folder by folder, and opening each from the top would cost entries x depth.
struct LastFolder {
  std::string rel;  // "" before the first
  sys::Fd fd;
};

// The folder `rel` (a clean relative name) below `staging`, opened in one call when the kernel
// has it, with no link anywhere on the way and nothing above `staging` reached.
std::expected<sys::Fd, int> open_beneath(int staging, std::string_view rel) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const std::string path(rel);
  const long fd = ::syscall(SYS_openat2, staging, path.c_str(), &how, sizeof how);
  if (fd < 0) return std::unexpected(errno);
  return sys::Fd(static_cast<int>(fd));
}

// The folder `rel` (a clean relative name, "" for `staging` itself) below the staging folder,
// its missing parts made on the way; no part may be a link. Starts from the last folder opened
// when `rel` is inside it. Every level made or opened counts toward the install's limit, which
// bounds an archive that jumps between deep folders.
std::expected<int, std::string> open_folder(int staging, std::string_view rel, LastFolder& last, Budget& budget,
                                            const ArchiveLimits& limits, const std::string& failed,
                                            const std::string& bomb) {
  if (last.fd && last.rel == rel) return last.fd.get();
  std::size_t i = 0;
  sys::Fd fd;
  if (last.fd && !last.rel.empty() && rel.size() > last.rel.size() && rel.starts_with(last.rel) &&
      rel[last.rel.size()] == '/') {
    fd = std::move(last.fd);
    i = last.rel.size() + 1;
  } else {
    last.fd.reset();
    // The deepest folder of the way that is there already, opened in one call: reopening a deep
    // folder a level at a time would cost every entry that leaves the last folder a few calls
    // per level. Its levels count as opened all the same.
    std::size_t have = rel.size();
    while (have > 0) {
      auto opened = open_beneath(staging, rel.substr(0, have));
      if (opened) {
        fd = std::move(*opened);
        i = have + 1;
        break;
      }
      // Where the call is not to be had, or the way holds what is no folder, level by level.
      if (opened.error() != ENOENT) break;
      const std::size_t slash = rel.rfind('/', have - 1);
      have = slash == std::string_view::npos ? 0 : slash;
    }
    if (fd) {
      budget.folder_steps += static_cast<std::uint64_t>(std::count(rel.begin(), rel.begin() + have, '/')) + 1;
      if (budget.folder_steps > limits.max_folder_steps) return std::unexpected(bomb);
    } else {
      i = 0;
      fd = sys::Fd(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
      if (!fd) return std::unexpected(unpack_failure(failed, errno));
    }
  }
  last.rel.clear();
  while (i < rel.size()) {
    std::size_t end = rel.find('/', i);
    if (end == std::string_view::npos) end = rel.size();
    if (++budget.folder_steps > limits.max_folder_steps) return std::unexpected(bomb);
    const std::string_view part = rel.substr(i, end - i);
    if (auto made = sys::mkdirat(fd.get(), part, 0700); !made && made.error() != EEXIST) {
      return std::unexpected(unpack_failure(failed, made.error()));
    }
    auto next = sys::openat(fd.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!next) return std::unexpected(unpack_failure(failed, next.error()));
    fd = std::move(*next);
    i = end + 1;
  }
  last.fd = std::move(fd);
  last.rel = std::string(rel);
  return last.fd.get();
}

// Writes one checked entry below the staging folder. Everything is made relative to the staging
// folder's descriptor without following a link, with the mode given here, whatever the umask.
std::expected<void, std::string> write_entry(archive* in, int staging, const std::string& name, mode_t type,
                                             mode_t perm, const char* target, std::int64_t mtime, std::int64_t size,
                                             LastFolder& last, Budget& budget, const ArchiveLimits& limits,
                                             const std::string& bomb) {
  const std::string failed = "the update archive could not be unpacked: " + shown_name(name);
  if (type == AE_IFDIR) {
    TV_TRY(made, open_folder(staging, name, last, budget, limits, failed, bomb));
    if (::fchmod(made, perm) != 0) return std::unexpected(unpack_failure(failed, errno));
    return {};
  }
  const std::size_t slash = name.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : name.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  TV_TRY(parent_fd, open_folder(staging, parent, last, budget, limits, failed, bomb));
  if (type == AE_IFLNK) {
    if (auto linked = sys::symlinkat(target, parent_fd, leaf); !linked) {
      return std::unexpected(unpack_failure(failed, linked.error()));
    }
    return {};
  }
  // A name seen twice is refused rather than written over.
  auto opened = sys::openat(parent_fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!opened) return std::unexpected(unpack_failure(failed, opened.error()));
  const sys::Fd fd = std::move(*opened);
  for (;;) {
    auto block = next_block(in, budget, limits, bomb);
    if (!block) return std::unexpected(block.error());
    if (!*block) break;
    const auto [p0, length, offset] = **block;
    // A sparse file's blocks lie inside the size it declares, or one small block far out would
    // make a file of any size.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > static_cast<std::uint64_t>(size) ||
        length > static_cast<std::uint64_t>(size) - static_cast<std::uint64_t>(offset)) {
      return std::unexpected(std::string("the update archive is damaged"));
    }
    const char* p = p0;
    std::size_t left = length;
    off_t at = static_cast<off_t>(offset);
    while (left > 0) {
      ssize_t w = ::pwrite(fd.get(), p, left, at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(unpack_failure(failed, w < 0 ? errno : EIO));
      p += w;
      at += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  // A sparse file may end in a hole, which no block writes: the file keeps the size it declares
  // (every block was checked to lie inside it, so nothing written is cut).
  if (size > 0 && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(write_failure(failed, errno));
  }
  if (::fchmod(fd.get(), perm) != 0) return std::unexpected(unpack_failure(failed, errno));
  // Start the write-back now, so the fsync of every file at the end mostly finds it done.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  (void)::futimens(fd.get(), times);
  return {};
}

// Reads what is left of the entry's data, counted toward the limit like written data.
std::expected<void, std::string> drain(archive* in, Budget& budget, const ArchiveLimits& limits,
                                       const std::string& bomb) {
  for (;;) {
    auto block = next_block(in, budget, limits, bomb);
    if (!block) return std::unexpected(block.error());
    if (!*block) return {};
  }
}

// The folders an archive would make, counted before any is made: a name of a few bytes may
// make a folder, which costs its making and its removal far more than reading those bytes. The
// folder levels opened on the way are counted as open_folder will count them.
class FolderCount {
 public:
  // Counts the folders of `rel` (a clean relative name) not counted before; false past a limit.
  // `read` is how much of the tar stream has been read up to this entry's data.
  bool add(std::string_view rel, const ArchiveLimits& limits, std::uint64_t read) {
    std::vector<std::uint64_t> chain;
    std::uint64_t h = kSeed;
    std::size_t i = 0;
    while (i < rel.size()) {
      std::size_t end = rel.find('/', i);
      if (end == std::string_view::npos) end = rel.size();
      for (std::size_t k = i; k <= end; ++k) h = (h ^ static_cast<unsigned char>(k < end ? rel[k] : '/')) * kPrime;
      chain.push_back(h);
      i = end + 1;
    }
    // From the last folder when this one is inside it, else from the top.
    const bool inside = !last_.empty() && last_.size() <= chain.size() &&
                        std::equal(last_.begin(), last_.end(), chain.begin());
    const std::size_t from = inside ? last_.size() : 0;
    // Beyond what any release's tree takes, the levels opened are paid for by the stream read:
    // an archive of a few kilobytes must not walk hundreds of thousands of them.
    const std::uint64_t allowed =
        std::min(limits.max_folder_steps,
                 limits.free_folder_steps + read / std::max<std::uint64_t>(limits.stream_bytes_per_folder_step, 1));
    for (std::size_t level = from; level < chain.size(); ++level) {
      if (++steps_ > allowed) return false;
      if (seen_.insert(chain[level]).second && seen_.size() > limits.max_folders) return false;
    }
    last_ = std::move(chain);
    return true;
  }

 private:
  static constexpr std::uint64_t kSeed = 14695981039346656037ull, kPrime = 1099511628211ull;
  std::vector<std::uint64_t> last_;  // the levels of the folder counted last, each with those above it
  std::unordered_set<std::uint64_t> seen_;
  std::uint64_t steps_ = 0;
};

// The longest part of a name the file systems the app installs on take.
constexpr std::size_t kLongestPart = 255;

bool has_long_part(std::string_view name) {
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t end = name.find('/', i);
    if (end == std::string_view::npos) end = name.size();
    if (end - i > kLongestPart) return true;
    i = end + 1;
  }
  return false;
}

// The entries, read through the guard from the decompressed stream and checked; written below
// `staging` unless `folders` is given, in which case nothing is written and the folders the
// entries would make are counted instead.
std::expected<void, std::string> unpack_entries(archive* in, TarGuard& guard, int staging, FolderCount* folders,
                                                const ArchiveLimits& limits, const std::string& bomb,
                                                std::uint64_t& entries) {
  Budget budget;
  LastFolder last;
  const std::string damaged = "the update archive is damaged";
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(in, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(damaged);
    if (++entries > limits.max_entries) return std::unexpected(bomb);
    for (const char* text : {archive_entry_pathname(e), archive_entry_symlink(e), archive_entry_hardlink(e),
                             archive_entry_uname(e), archive_entry_gname(e)}) {
      if (text) budget.name_bytes += std::strlen(text);
    }
    if (budget.name_bytes > limits.max_name_bytes) return std::unexpected(bomb);
    const char* raw = archive_entry_pathname(e);
    const std::string_view given = raw ? raw : "";
    auto name = clean_name(given);
    if (!name) return std::unexpected("the update archive holds an unsafe name: " + shown_name(given));
    // Checked before any folder of it is made: a chain of thousands of folders costs its making
    // and its removal far more than the name's bytes, and would be removed with the version.
    if (static_cast<std::uint64_t>(std::count(name->begin(), name->end(), '/')) >= limits.max_name_depth) {
      return std::unexpected("the update archive holds a name deeper than the install allows: " + shown_name(given));
    }
    if (archive_entry_hardlink(e)) return std::unexpected("the update archive holds a hard link: " + shown_name(given));
    const mode_t type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return std::unexpected("the update archive holds a special file: " + shown_name(given));
    }
    const char* target = type == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
    if (type == AE_IFLNK && (name->empty() || !target || !link_stays_inside(*name, target))) {
      return std::unexpected("the update archive holds a link that leads out: " + shown_name(given));
    }
    if (has_long_part(*name)) {
      return std::unexpected("the update archive holds a name with a part longer than the file system allows: " +
                             shown_name(given));
    }
    const std::int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    // The size a file declares counts whole, written or not: a file that is all hole costs no
    // block, yet takes its declared size wherever it is copied or read.
    const std::uint64_t declared = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    if (declared > limits.max_bytes - budget.bytes) return std::unexpected(bomb);
    budget.bytes += declared;
    budget.declared_left = declared;
    if (folders) {
      const std::size_t slash = name->rfind('/');
      const std::string_view folder =
          type == AE_IFDIR ? std::string_view(*name)
                           : std::string_view(*name).substr(0, slash == std::string::npos ? 0 : slash);
      if (!folders->add(folder, limits, static_cast<std::uint64_t>(archive_filter_bytes(in, 0)))) {
        return std::unexpected(bomb);
      }
    } else if (!name->empty()) {
      // An empty name is the top folder itself, the staging folder: nothing to write.
      // No set-id or sticky bit and no write for others, whatever the archive says.
      mode_t perm = archive_entry_perm(e) & 0755;
      if (type == AE_IFDIR) perm |= 0700;
      if (auto written =
              write_entry(in, staging, *name, type, perm, target, archive_entry_mtime(e), size, last, budget, limits,
                          bomb);
          !written) {
        return written;
      }
    }
    if (auto drained = drain(in, budget, limits, bomb); !drained) return drained;
    // Before the library reads another header: where it ends this entry is where the guard saw
    // the next one start, or the bytes it would read next as headers were never checked as such.
    if (archive_read_data_skip(in) != ARCHIVE_OK || !guard.entry_ends_at(static_cast<std::uint64_t>(archive_filter_bytes(in, 0)))) {
      return std::unexpected(damaged);
    }
  }
}

// The version folder a link text "versions/<name>" points at; empty for anything else.
std::string version_of_link(const std::string& text) {
  constexpr std::string_view prefix = "versions/";
  if (!text.starts_with(prefix)) return {};
  std::string name = text.substr(prefix.size());
  return is_folder_version(name) ? name : std::string();
}

// Removes the folders of versions/ (never a link or a file there) that `doomed` picks.
template <class Doomed>
void remove_folders_where(int versions_fd, Doomed doomed) {
  std::vector<walk::DirItem> items;
  if (walk::read_dir(versions_fd, items)) return;
  std::vector<std::string> gone;
  for (const auto& item : items) {
    const auto st = sys::fstatat(versions_fd, item.name, AT_SYMLINK_NOFOLLOW);
    if (st && S_ISDIR(st->st_mode) && doomed(item.name, *st)) gone.push_back(item.name);
  }
  for (const auto& name : gone) (void)confine::remove_tree_at(versions_fd, name);
  if (!gone.empty()) (void)::fsync(versions_fd);
}

// Only the new version and the one it replaces are ever run again (the app restarts into the
// new one, and the previous stays for a copy still running from it); older folders would only
// fill the disk. Unpack leftovers of an install cut short (a crash, a power cut) go too, once old
// enough and held by no process.
void prune_versions(int versions_fd, const std::set<std::string>& keep) {
  constexpr time_t kLeftoverAge = 3600;
  const time_t now = ::time(nullptr);
  remove_folders_where(versions_fd, [&](const std::string& name, const struct stat&) {
    return !keep.contains(name) && !name.starts_with(".incoming-") && is_folder_version(name);
  });
  remove_unheld_staging(versions_fd,
                        [&](const std::string&, const struct stat& st) { return now - st.st_mtime > kLeftoverAge; });
}

// The staged tree holds its program as a regular, executable file at bin/talvenmir, neither
// bin nor the program being a link.
bool holds_program(int versions_fd, const std::string& staging_name) {
  const auto bin = sys::openat(versions_fd, staging_name + "/bin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!bin) return false;
  const auto st = sys::fstatat(bin->get(), "talvenmir", AT_SYMLINK_NOFOLLOW);
  return st && S_ISREG(st->st_mode) && (st->st_mode & S_IXUSR) != 0;
}

// The errno value of a failed call, 0 for one that succeeded.
int error_of(const std::expected<void, int>& done) { return done ? 0 : done.error(); }

std::atomic<SwitchFault> g_switch_fault{nullptr};

int switch_fault(SwitchStep step) {
  const SwitchFault hook = g_switch_fault.load();
  return hook ? hook(step) : 0;
}

}  // namespace

void set_switch_fault(SwitchFault hook) { g_switch_fault.store(hook); }

namespace {

// One reading of the archive from its start, through the guard: its entries checked, and
// written below `folder` unless `folders` counts them instead.
std::expected<void, std::string> read_archive(int folder, FolderCount* folders, int archive_fd,
                                              const ArchiveLimits& limits) {
  // Two readers: one only decompresses, the other reads tar from what the guard passes on.
  Reader raw, in;
  if (!raw.a || !in.a) return std::unexpected(std::string("the archive library could not start"));
  archive_read_support_format_raw(raw.a);
  archive_read_support_filter_gzip(raw.a);
  archive_read_support_filter_xz(raw.a);
  archive_read_support_filter_zstd(raw.a);
  archive_read_support_format_tar(in.a);
  const std::string not_archive = "the update is not a release archive";
  archive_entry* whole = nullptr;
  if (::lseek(archive_fd, 0, SEEK_SET) != 0 || archive_read_open_fd(raw.a, archive_fd, 1 << 16) != ARCHIVE_OK ||
      archive_read_next_header(raw.a, &whole) != ARCHIVE_OK) {
    return std::unexpected(not_archive);
  }
  const std::string bomb = "the update archive is larger than the install allows";
  TarGuard guard(raw.a, limits);
  std::uint64_t entries = 0;
  std::expected<void, std::string> done = std::unexpected(not_archive);
  if (archive_read_open(in.a, &guard, nullptr, TarGuard::read, nullptr) == ARCHIVE_OK) {
    done = unpack_entries(in.a, guard, folder, folders, limits, bomb, entries);
  }
  // What the guard refused is why the reading failed.
  switch (guard.refusal()) {
    case TarGuard::Refusal::None: break;
    case TarGuard::Refusal::TooLarge: return std::unexpected(bomb);
    case TarGuard::Refusal::Unsupported:
      return std::unexpected(std::string("the update archive holds a header the install does not read"));
    case TarGuard::Refusal::Damaged: done = std::unexpected(std::string("the update archive is damaged")); break;
  }
  if (entries == 0) return std::unexpected(not_archive);
  return done;
}

}  // namespace

std::expected<void, std::string> unpack_archive(int folder, int archive_fd, const ArchiveLimits& limits) {
  // The archive is read whole and checked before anything is written: an archive refused for
  // its last entry (or for the folders it would make) then costs a reading of it, not the
  // making and removal of what came before.
  FolderCount folders;
  TV_CHECK(read_archive(-1, &folders, archive_fd, limits));
  return read_archive(folder, nullptr, archive_fd, limits);
}

void remove_stale_incoming(const std::string& root) {
  const auto versions = sys::open(root + "/versions", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!versions) return;
  remove_unheld_staging(versions->get(), [](const std::string&, const struct stat&) { return true; });
}

bool is_folder_version(std::string_view v) {
  if (v.empty() || v.size() > 64 || v == "." || v == "..") return false;
  for (char c : v) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> install_archive(const std::string& root_path, const VerifiedFile& archive,
                                                        const ArchiveLimits& limits) {
  const std::string& version = archive.version();
  if (!is_folder_version(version)) return std::unexpected("the version cannot name a folder: " + version);
  const std::string cannot = "this copy of Talvenmir cannot update itself";
  const auto real = sys::real_path(root_path);
  if (!real) return std::unexpected(cannot);
  const std::string& root = *real;
  if (!sys::access(root, W_OK)) return std::unexpected(cannot);
  if (const auto vfs = sys::statvfs(root); !vfs || (vfs->f_flag & ST_RDONLY)) return std::unexpected(cannot);
  auto opened_root = sys::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!opened_root) return std::unexpected(cannot);
  const sys::Fd rootfd = std::move(*opened_root);
  auto opened_versions = sys::openat(rootfd.get(), "versions", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened_versions) return std::unexpected(cannot);
  const sys::Fd versions = std::move(*opened_versions);
  // The version current now (none when `current` is not a link into versions/).
  std::string previous;
  // Read whole: a link text cut short could name another version, and a version folder that is
  // not the current one is taken for a leftover below.
  if (auto link = sys::readlinkat(rootfd.get(), "current")) previous = version_of_link(*link);
  std::string running;
  if (auto self = shell::relaunch::layout_place(); self && self->root == root) running = self->version_dir;
  if (const auto there = sys::fstatat(versions.get(), version, AT_SYMLINK_NOFOLLOW)) {
    // Installing a version again would only stack copies of it and crowd out the one to go back to.
    // Only a folder is an installed version: a file or a link under its name is no copy of it.
    if (S_ISDIR(there->st_mode) && (previous.empty() || version == previous || version == running)) {
      return std::unexpected("Talvenmir " + version + " is already installed");
    }
    // Neither current nor running: the leftover of an install cut short between putting the
    // folder in place and switching `current`. It is not trusted as it stands (its files may
    // never have reached the disk); it goes, and the verified archive is installed again.
    const auto removed = S_ISDIR(there->st_mode) ? confine::remove_tree_at(versions.get(), version)
                                                 : sys::unlinkat(versions.get(), version, 0);
    if (!removed) {
      return std::unexpected(
          write_failure(root + "/versions/" + version + " is in the way of the update and could not be removed",
                        removed.error()));
    }
  }

  // Held until the install ends: another instance starting meanwhile leaves it alone.
  auto made = make_staging_folder(root + "/versions");
  if (!made) return std::unexpected(write_failure("the update could not be unpacked", made.error()));
  const StagingFolder held = std::move(*made);
  const std::string& staging = held.path;
  const std::string staging_name = staging.substr(staging.rfind('/') + 1);
  auto discard = [&] { (void)confine::remove_tree_at(versions.get(), staging_name); };

  if (auto unpacked = unpack_archive(held.held.get(), archive.file().fd(), limits); !unpacked) {
    discard();
    return std::unexpected(unpacked.error());
  }
  // The program is a file at bin/talvenmir itself: reached through a link (of bin or of the
  // program), the copy would run from outside the layout and could never update itself.
  if (!holds_program(versions.get(), staging_name)) {
    discard();
    return std::unexpected(std::string("the update holds no program bin/talvenmir"));
  }
  // The program folder is read by the desktop's launcher as well; only staging was private.
  // Every file and folder reaches the disk before the new version can become current: one sync
  // of the file system (whose write-back each file already started) costs far less than a
  // journal commit per file, and reports a write-back error of any of them.
  int written = error_of(sys::chmod(staging, 0755));
  if (written == 0 && ::syncfs(versions.get()) != 0) written = errno;
  if (written != 0) {
    discard();
    return std::unexpected(write_failure("the update could not be written", written));
  }
  // A release that cannot even say its version would leave nothing to start after the restart.
  const StartCheck check = limits.check_start ? limits.check_start : starts_as;
  if (!check(staging + "/bin/talvenmir", version, limits.start_check)) {
    discard();
    return std::unexpected(std::string("the new version did not start"));
  }

  const std::string dir = version;
  int moved = switch_fault(SwitchStep::Rename);
  if (moved == 0) moved = error_of(sys::renameat(versions.get(), staging_name, versions.get(), dir, RENAME_NOREPLACE));
  if (moved != 0) {
    discard();
    if (moved == EEXIST) return std::unexpected("Talvenmir " + version + " is already installed");
    return std::unexpected(write_failure("the update could not be put in place", moved));
  }
  (void)::fsync(versions.get());

  std::set<std::string> keep{dir, previous};
  if (!running.empty()) keep.insert(running);

  // The new link under a temporary name, then renamed over `current`: either link is whole.
  const std::string target = "versions/" + dir;
  (void)sys::unlinkat(rootfd.get(), ".current.new", 0);
  int linked = switch_fault(SwitchStep::Link);
  if (linked == 0) linked = error_of(sys::symlinkat(target, rootfd.get(), ".current.new"));
  if (linked == 0) linked = error_of(sys::renameat(rootfd.get(), ".current.new", rootfd.get(), "current"));
  if (linked != 0) {
    (void)sys::unlinkat(rootfd.get(), ".current.new", 0);
    return std::unexpected(write_failure("the new version could not be made current", linked));
  }
  (void)::fsync(rootfd.get());
  // Pruned only when the previous version is known: it may be the one still running.
  if (keep.size() > 1 && !keep.contains("")) prune_versions(versions.get(), keep);
  return dir;
}

}  // namespace updater
