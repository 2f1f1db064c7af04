// Our own freedesktop.org Trash. Undo has to know exactly where a file went, so the move is made
// here rather than handed to a desktop service that may not say.
//
// Every step works through descriptors of folders opened without following a link. A Trash
// folder on a shared volume is used only when it is a real folder owned by this user: another
// user could otherwise plant .Trash-<uid> as a link, or as a folder of their own, and collect
// what is put there. Nothing is ever copied between file systems; an item that cannot be renamed
// into a Trash of its own file system stays where it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <system_error>
#include <thread>

#include "confine.h"
#include "fsops.h"
#include "util/path.h"
#include "util/sys_calls.h"
#include "util/text.h"

using confine::GrantedFolder;

namespace fsops {

int move_fault(MoveStep step);

namespace {

constexpr unsigned kMaxTries = 10'000;
constexpr std::string_view kInfoSuffix = ".trashinfo";

BridgeError trash_failed() { return BridgeError("trash_failed", kTrashFailed); }

// The longest start of `s` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t k = max;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return s.substr(0, k);
}

// The folder `name` in `parent`, made (mode 0700) when missing. It must be a real folder, not a
// link, owned by this user and on the device `dev`; -1 with errno set otherwise.
sys::Fd own_dir(int parent, std::string_view name, dev_t dev) {
  if (auto made = sys::mkdirat(parent, name, 0700)) {
    if (auto synced = sys::sync_folder(parent); !synced) {
      errno = synced.error();
      return sys::Fd();
    }
  } else if (made.error() != EEXIST) {
    errno = made.error();
    return sys::Fd();
  }
  auto opened = sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) {
    errno = opened.error();
    return sys::Fd();
  }
  sys::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::Fd();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || st.st_dev != dev) {
    errno = EPERM;
    return sys::Fd();
  }
  return fd;
}

// A Trash folder ready for one item.
struct TrashDir {
  std::string path;    // its absolute path
  std::string topdir;  // the volume's top folder; empty for the home Trash
  sys::Fd files;
  sys::Fd info;
};

bool open_parts(TrashDir& t, int trash_fd, dev_t dev) {
  t.files = own_dir(trash_fd, "files", dev);
  if (!t.files) return false;
  t.info = own_dir(trash_fd, "info", dev);
  return static_cast<bool>(t.info);
}

// The home Trash, or none when the item lies on another file system; nullopt when it cannot be
// used.
std::optional<std::optional<TrashDir>> open_home_trash(const std::string& home, dev_t dev) {
  using Found = std::optional<std::optional<TrashDir>>;
  const std::string data_home = fspath::parent_of(home);
  const std::string name = home.substr(home.rfind('/') + 1);
  if (sys::has_nul(data_home) || name.empty() || !sys::mkdirs(data_home, 0700)) return std::nullopt;
  auto data = sys::open(data_home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!data) return std::nullopt;
  // The data folder and the Trash folder itself may be links of the user's own making (a Trash
  // kept on another disk); the folders inside it may not.
  if (auto made = sys::mkdirat(data->get(), name, 0700)) {
    if (!sys::sync_folder(data->get())) return std::nullopt;
  } else if (made.error() != EEXIST) {
    return std::nullopt;
  }
  auto opened = sys::openat(data->get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!opened) return std::nullopt;
  const sys::Fd trash = std::move(*opened);
  struct stat st {};
  if (::fstat(trash.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  if (st.st_dev != dev) return Found(std::optional<TrashDir>{});
  TrashDir t;
  if (!open_parts(t, trash.get(), dev)) return std::nullopt;
  auto where = sys::fd_path(trash.get());
  if (!where) return std::nullopt;
  t.path = std::move(*where);
  return Found(std::move(t));
}

// The Trash of the volume whose top folder holds `dir` (canonical), for an item on device `dev`.
std::optional<TrashDir> volume_trash(const std::string& dir, dev_t dev) {
  // The top folder: the highest folder above the item still on its device.
  std::string top = dir;
  while (top != "/") {
    const std::string up = fspath::parent_of(top);
    if (auto st = sys::lstat(up); !st || st->st_dev != dev) break;
    top = up;
  }
  auto opened = sys::open(top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) return std::nullopt;
  const sys::Fd top_fd = std::move(*opened);
  struct stat st {};
  if (::fstat(top_fd.get(), &st) != 0 || st.st_dev != dev) return std::nullopt;
  const std::string uid = std::to_string(::geteuid());

  // $topdir/.Trash, made by an administrator for everyone: only a real folder with the sticky
  // bit, so users cannot take each other's folders in it.
  if (auto dot = sys::fstatat(top_fd.get(), ".Trash", AT_SYMLINK_NOFOLLOW);
      dot && S_ISDIR(dot->st_mode) && (dot->st_mode & S_ISVTX) != 0) {
    auto shared = sys::openat(top_fd.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat again {};
    if (shared && ::fstat(shared->get(), &again) == 0 && S_ISDIR(again.st_mode) && (again.st_mode & S_ISVTX) != 0 &&
        again.st_dev == dev) {
      TrashDir t;
      sys::Fd mine = own_dir(shared->get(), uid, dev);
      if (mine && open_parts(t, mine.get(), dev)) {
        t.path = fspath::join(fspath::join(top, ".Trash"), uid);
        t.topdir = top;
        return t;
      }
    }
  }
  const std::string own = ".Trash-" + uid;
  TrashDir t;
  sys::Fd mine = own_dir(top_fd.get(), own, dev);
  if (!mine || !open_parts(t, mine.get(), dev)) return std::nullopt;
  t.path = fspath::join(top, own);
  t.topdir = top;
  return t;
}

std::size_t name_limit(int fd) {
  const long n = ::fpathconf(fd, _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

}  // namespace

// ---- names and texts ------------------------------------------------------------------------

std::string escape_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~!*'()/").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> file_url(std::string_view path) {
  if (!text::valid_utf8(path)) return fail("bad_name", kNameNotAllowed);
  return "file://" + escape_path(path);
}

std::string trash_name(std::string_view name, unsigned n, std::size_t limit) {
  std::string_view stem = name;
  std::string_view ext;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string counter;
  if (n > 1) {
    counter.push_back('.');
    counter += std::to_string(n);
  }
  if (stem.size() + counter.size() + ext.size() > limit && ext.size() + counter.size() >= limit / 2) {
    // An "extension" that long is part of the name; it is cut like the rest.
    stem = name;
    ext = {};
  }
  const std::size_t fixed = counter.size() + ext.size();
  std::string out(cut_utf8(stem, limit > fixed ? limit - fixed : 0));
  out += counter;
  out += ext;
  return out;
}

std::string trash_info(std::string_view path, std::time_t deleted) {
  struct tm local {};
  ::localtime_r(&deleted, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + escape_path(path) + "\nDeletionDate=" + date + "\n";
}

// ---- the move -------------------------------------------------------------------------------

namespace {

// An item ready to go to the Trash: the Trash chosen for it and its description.
struct TrashPlan {
  TrashDir chosen;
  std::string info;       // the .trashinfo content
  std::size_t limit = 0;  // the longest name both Trash folders take
};

Result<TrashPlan> plan_trash(const std::string& home_trash, int dir_fd, const std::string& dir,
                             const std::string& name) {
  const std::string original = fspath::join(dir, name);
  // The place is recorded in JSON and named to the desktop as text: it must be UTF-8.
  TV_CHECK(file_url(original));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return fail(trash_failed());

  auto found = sys::fstatat(dir_fd, name, AT_SYMLINK_NOFOLLOW);
  if (!found) return fail(trash_failed());
  const struct stat item = *found;
  struct stat folder {};
  // An item mounted over (its device differs from its folder's) cannot be renamed anywhere.
  if (::fstat(dir_fd, &folder) != 0 || folder.st_dev != item.st_dev) return fail(trash_failed());

  auto home = open_home_trash(home_trash, item.st_dev);
  if (!home) return fail(trash_failed());
  std::optional<TrashDir> chosen = std::move(*home);
  if (!chosen) chosen = volume_trash(dir, item.st_dev);
  if (!chosen || !text::valid_utf8(chosen->path)) return fail(trash_failed());

  // Home Trash entries name the absolute path; a volume's entries the path below its top.
  std::string recorded = original;
  if (!chosen->topdir.empty()) recorded = original.substr(chosen->topdir == "/" ? 1 : chosen->topdir.size() + 1);
  TrashPlan plan;
  plan.info = trash_info(recorded, std::time(nullptr));
  const std::size_t info_limit = name_limit(chosen->info.get());
  plan.limit =
      std::min(info_limit > kInfoSuffix.size() ? info_limit - kInfoSuffix.size() : 0, name_limit(chosen->files.get()));
  plan.chosen = std::move(*chosen);
  return plan;
}

// A name in the Trash reserved by its description, written but not yet flushed.
struct Reserved {
  unsigned n = 0;
  std::string candidate;
  std::string info_name;
  sys::Fd file;
};

// Reserves the first free name from the n-th try on: the info file reserves the name, whoever
// creates it first owns it.
Result<Reserved> reserve_name(const TrashPlan& plan, const std::string& name, unsigned from) {
  for (unsigned n = from; n <= kMaxTries; ++n) {
    Reserved r;
    r.n = n;
    r.candidate = trash_name(name, n, plan.limit);
    r.info_name = r.candidate + std::string(kInfoSuffix);
    auto file =
        sys::openat(plan.chosen.info.get(), r.info_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!file) {
      if (file.error() == EEXIST) continue;
      return fail(trash_failed());
    }
    r.file = std::move(*file);
    std::expected<void, int> written;
    if (int err = move_fault(MoveStep::trash_info)) written = std::unexpected(err);
    if (written) written = sys::write_all(r.file.get(), plan.info);
    if (!written) {
      (void)sys::unlinkat(plan.chosen.info.get(), r.info_name, 0);
      return fail(trash_failed());
    }
    return r;
  }
  return fail(trash_failed());
}

}  // namespace

Result<std::string> move_to_trash_at(const std::string& home_trash, int dir_fd, const std::string& dir,
                                     const std::string& name, const BeforeTrash& before) {
  auto plan = plan_trash(home_trash, dir_fd, dir, name);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const TrashDir& chosen = plan->chosen;
  for (unsigned from = 1; from <= kMaxTries;) {
    auto r = reserve_name(*plan, name, from);
    if (!r) return std::unexpected(std::move(r.error()));
    from = r->n + 1;
    // The description is on the disk, with its name, before the item it describes moves.
    auto written = sys::fsync_fd(r->file.get());
    if (written) written = sys::sync_folder(chosen.info.get());
    r->file.reset();
    if (!written) {
      (void)sys::unlinkat(chosen.info.get(), r->info_name, 0);
      return fail(trash_failed());
    }
    std::string trashed = fspath::join(fspath::join(chosen.path, "files"), r->candidate);
    if (before) {
      if (auto ready = before(trashed); !ready) {
        (void)sys::unlinkat(chosen.info.get(), r->info_name, 0);
        return std::unexpected(std::move(ready.error()));
      }
    }
    auto moved = rename_noreplace(dir_fd, name, chosen.files.get(), r->candidate);
    if (!moved) {
      (void)sys::unlinkat(chosen.info.get(), r->info_name, 0);
      // A stray item without an info file holds that name: try the next.
      if (moved.error() == EEXIST) continue;
      return fail(trash_failed());
    }
    if (!sync_renamed(dir_fd, chosen.files.get())) return fail("io", kChangedNotSafe);
    return trashed;
  }
  return fail(trash_failed());
}

namespace {

// Folders to flush once each, told apart by their identity.
class FolderFlushes {
 public:
  // The folder's index among those to flush.
  std::size_t add(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      fds_.emplace_back(::dup(fd));
      ids_.emplace_back(0, 0);
      return fds_.size() - 1;
    }
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] == id) return i;
    }
    fds_.emplace_back(::dup(fd));
    ids_.push_back(id);
    return fds_.size() - 1;
  }
  // Whether each folder reached the disk.
  std::vector<bool> flush() const {
    std::vector<bool> ok;
    ok.reserve(fds_.size());
    for (const auto& fd : fds_) ok.push_back(fd && sys::sync_folder(fd.get()));
    return ok;
  }

 private:
  std::vector<sys::Fd> fds_;
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

// Runs fsync on every descriptor, several at once: the file system then commits them together.
std::vector<bool> fsync_all(const std::vector<int>& fds) {
  std::vector<char> ok(fds.size(), 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < fds.size(); i = next++) ok[i] = sys::fsync_fd(fds[i]) ? 1 : 0;
  };
  std::vector<std::thread> workers;
  const std::size_t count = std::min<std::size_t>(16, fds.size() / 8);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& t : workers) t.join();
  return std::vector<bool>(ok.begin(), ok.end());
}

}  // namespace

std::vector<Result<std::string>> move_many_to_trash(const std::string& home_trash,
                                                    const std::vector<TrashItem>& items) {
  std::vector<Result<std::string>> out(items.size(), std::unexpected(BridgeError(trash_failed())));
  struct Pending {
    std::size_t index;
    sys::Fd dir;
    std::string dir_path, name;
    TrashPlan plan;
    Reserved reserved;
    std::size_t info_folder = 0, from_folder = 0, to_folder = 0;
    bool ready = true;
  };
  std::vector<Pending> pending;
  FolderFlushes info_folders;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TrashItem& item = items[i];
    if (auto url = file_url(item.abs); !url) {
      out[i] = std::unexpected(std::move(url.error()));
      continue;
    }
    auto parts = split_path(item.abs);
    if (!parts) continue;
    auto dir = open_checked_dir(*item.folder, parts->dir);
    if (!dir) continue;
    auto plan = plan_trash(home_trash, dir->get(), parts->dir, parts->name);
    if (!plan) {
      out[i] = std::unexpected(std::move(plan.error()));
      continue;
    }
    auto reserved = reserve_name(*plan, parts->name, 1);
    if (!reserved) {
      out[i] = std::unexpected(std::move(reserved.error()));
      continue;
    }
    Pending p{i, std::move(*dir), parts->dir, parts->name, std::move(*plan), std::move(*reserved)};
    p.info_folder = info_folders.add(p.plan.chosen.info.get());
    pending.push_back(std::move(p));
  }

  // Every description on the disk, with its name, before any item moves.
  std::vector<int> files;
  files.reserve(pending.size());
  for (const auto& p : pending) files.push_back(p.reserved.file.get());
  const auto written = fsync_all(files);
  const auto info_flushed = info_folders.flush();
  auto drop_info = [](Pending& p) {
    p.ready = false;
    (void)sys::unlinkat(p.plan.chosen.info.get(), p.reserved.info_name, 0);
  };
  FolderFlushes moved_folders;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    Pending& p = pending[k];
    p.reserved.file.reset();
    if (!written[k] || !info_flushed[p.info_folder]) {
      drop_info(p);
      continue;
    }
    auto moved = rename_noreplace(p.dir.get(), p.name, p.plan.chosen.files.get(), p.reserved.candidate);
    if (!moved) {
      drop_info(p);
      // A stray item without an info file holds that name: this one goes the long way.
      if (moved.error() == EEXIST) out[p.index] = move_to_trash_at(home_trash, p.dir.get(), p.dir_path, p.name);
      continue;
    }
    p.from_folder = moved_folders.add(p.dir.get());
    p.to_folder = moved_folders.add(p.plan.chosen.files.get());
  }

  // Each folder an item left or entered, once, before any is reported moved.
  const auto moved_flushed = moved_folders.flush();
  for (const Pending& p : pending) {
    if (!p.ready) continue;
    if (!moved_flushed[p.from_folder] || !moved_flushed[p.to_folder]) {
      out[p.index] = Result<std::string>(std::unexpect, "io", kChangedNotSafe);
      continue;
    }
    out[p.index] = fspath::join(fspath::join(p.plan.chosen.path, "files"), p.reserved.candidate);
  }
  return out;
}

Result<std::string> move_to_trash(const std::string& home_trash, const GrantedFolder& folder, const std::string& abs,
                                  const BeforeTrash& before) {
  TV_CHECK(file_url(abs));
  auto parts = split_path(abs);
  if (!parts) return fail(trash_failed());
  auto dir = open_checked_dir(folder, parts->dir);
  if (!dir) return fail(trash_failed());
  return move_to_trash_at(home_trash, dir->get(), parts->dir, parts->name, before);
}

}  // namespace fsops
