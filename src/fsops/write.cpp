// Writing files into granted folders for a task, so that every write can be undone.
//
// Every step that creates or renames something in a granted folder goes through a descriptor of
// the folder it happens in, opened without following a link and checked to be that folder inside
// the grant. A folder swapped for a link between the checks and the write can then never make a
// file appear outside the granted folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "confine.h"
#include "fsops.h"
#include "util/store.h"
#include "util/sys_calls.h"
#include "util/text.h"
#include "util/walk.h"

using confine::Bridge;
using confine::ConfinedPath;
using confine::GrantedFolder;
using confine::OpenedFile;

namespace fsops {

// ---- test seam ------------------------------------------------------------------------------

namespace {
std::atomic<WriteFault> g_write_fault{nullptr};
}  // namespace

void set_write_fault(WriteFault hook) { g_write_fault.store(hook); }

int write_fault(WriteStep step) {
  WriteFault hook = g_write_fault.load();
  return hook ? hook(step) : 0;
}

Result<sys::Fd> open_checked_dir(const GrantedFolder& folder, const std::string& dir) {
  TV_TRY(c, sys::c_path(dir));
  auto opened = sys::open(c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) {
    const int err = opened.error();
    if (err == ELOOP || err == ENOTDIR) return fail("refused", kFolderChanged);
    return fail_io(err);
  }
  sys::Fd fd = std::move(*opened);
  TV_CHECK(confine::verify_opened(folder, fd.get()));
  TV_TRY(where, as_result(sys::fd_path(fd.get())));
  if (where != dir) return fail("refused", kFolderChanged);
  return fd;
}

namespace {

std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return a == b || names_of(a) == names_of(b); }

// The file-creation mask, read without changing it (umask() would race with other threads).
mode_t process_umask() {
  static const mode_t mask = [] {
    auto status = store::read_all("/proc/self/status");
    if (status) {
      const std::size_t at = status->find("\nUmask:");
      if (at != std::string::npos) {
        unsigned value = 0;
        if (std::sscanf(status->c_str() + at + 7, " %o", &value) == 1) return static_cast<mode_t>(value & 0777);
      }
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

// The destination as it is now, looked up in the checked folder: a regular file inside the
// grant (its descriptor, to take attributes from), nothing (a new file), or a refusal.
Result<std::optional<OpenedFile>> open_destination(const GrantedFolder& folder, int dir_fd, const std::string& name) {
  auto pre = sys::fstatat(dir_fd, name, AT_SYMLINK_NOFOLLOW);
  if (!pre) {
    if (pre.error() == ENOENT) return std::optional<OpenedFile>{};
    return fail(BridgeError::internal());
  }
  if (!S_ISREG(pre->st_mode)) return fail(BridgeError::internal());
  OpenedFile file;
  auto opened = sys::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened) {
    if (opened.error() == ENOENT) return std::optional<OpenedFile>{};
    return fail(BridgeError::internal());
  }
  file.fd = std::move(*opened);
  if (::fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) return fail(BridgeError::internal());
  if (!confine::verify_opened(folder, file.fd.get())) return fail(BridgeError::internal());
  return std::optional<OpenedFile>(std::move(file));
}

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

std::string hex_lower(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// ---- quarantine -------------------------------------------------------------------------------

std::optional<std::string> merged_quarantine(std::string_view old) {
  if (!text::valid_utf8(old)) return std::nullopt;
  const std::size_t semi = old.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view flags = old.substr(0, semi);
  if (flags.starts_with('+')) flags.remove_prefix(1);
  if (flags.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : flags) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
    if (value > 0xFFFF) return std::nullopt;
  }
  if ((value & 0x83) == 0x83) return std::string(old);
  char head[5];
  std::snprintf(head, sizeof head, "%04x", value | 0x83);
  std::string out(head);
  out.append(old.substr(semi));
  return out;
}

std::string fresh_quarantine(std::uint64_t seconds) { return "0083;" + hex_lower(seconds) + ";Talvenmir;"; }

namespace {

// The new content's attributes: the quarantine value, then the caller's own step.
std::expected<void, int> label_temporary(int tmp_fd, int old_fd, const ExtraStep& extra) {
  std::optional<std::string> value;
  bool skip = false;
  if (old_fd >= 0) {
    std::string buf(65536, '\0');
    int err = write_fault(WriteStep::xattr_get);
    ssize_t n = -1;
    if (err == 0) {
      n = ::fgetxattr(old_fd, kForeignContentAttr, buf.data(), buf.size());
      if (n < 0) err = errno;
    }
    if (err == 0) {
      value = merged_quarantine(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!value) return std::unexpected(EIO);
    } else if (unsupported(err)) {
      // A file system without user attributes (vfat, exFAT, some network shares) has nothing to
      // carry over and cannot take a value either.
      skip = true;
    } else if (err != ENODATA) {
      return std::unexpected(err);
    }
  }
  if (!value && !skip) {
    const std::time_t now = std::time(nullptr);
    if (now < 0) return std::unexpected(EIO);
    value = fresh_quarantine(static_cast<std::uint64_t>(now));
  }
  if (!skip) {
    int err = write_fault(WriteStep::xattr_set);
    if (err == 0 && ::fsetxattr(tmp_fd, kForeignContentAttr, value->data(), value->size(), 0) != 0) err = errno;
    if (err != 0 && !unsupported(err)) return std::unexpected(err);
  }
  if (extra) {
    if (auto done = extra(); !done) return done;
  }
  return {};
}

}  // namespace

std::expected<void, int> finish_temporary(int tmp_fd, int old_fd, const ExtraStep& extra) {
  if (auto labelled = label_temporary(tmp_fd, old_fd, extra); !labelled) return labelled;
  if (int err = write_fault(WriteStep::sync)) return std::unexpected(err);
  return sys::fsync_fd(tmp_fd);
}

std::expected<void, int> copy_quarantine(int tmp_fd, int dir_fd, const std::string& tmp_name,
                                         const std::string& target_name, int old_fd, const ExtraStep& extra) {
  if (auto finished = finish_temporary(tmp_fd, old_fd, extra); !finished) return finished;
  if (int err = write_fault(WriteStep::rename)) return std::unexpected(err);
  return sys::renameat(dir_fd, tmp_name, dir_fd, target_name);
}

// ---- identity -----------------------------------------------------------------------------------

std::optional<Sig> sig_from_stat(const struct stat& st) {
  if (S_ISDIR(st.st_mode) || st.st_mtim.tv_sec < 0) return std::nullopt;
  Sig sig;
  sig.size = static_cast<std::uint64_t>(st.st_size);
  sig.mtime_ns =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  sig.ino = static_cast<std::uint64_t>(st.st_ino);
  return sig;
}

std::optional<Sig> sig_of(const std::string& path) {
  auto st = sys::lstat(path);
  if (!st) return std::nullopt;
  return sig_from_stat(*st);
}

// ---- folders ------------------------------------------------------------------------------------

std::uint32_t remove_created_dirs(const GrantedFolder& folder, const std::vector<std::string>& dirs) {
  std::vector<std::pair<std::size_t, const std::string*>> order;
  order.reserve(dirs.size());
  for (const auto& d : dirs) order.emplace_back(names_of(d).size(), &d);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::uint32_t removed = 0;
  const std::string* previous = nullptr;
  for (const auto& [depth, rel] : order) {
    if (previous && *previous == *rel) continue;
    previous = rel;
    auto p = confine::resolve_confined(folder, *rel);
    if (!p || p->is_link) continue;
    auto parts = split_path(p->real);
    if (!parts) continue;
    auto dir = open_checked_dir(folder, parts->dir);
    if (!dir) continue;
    // Counted once its removal is on the disk.
    if (sys::unlinkat(dir->get(), parts->name, AT_REMOVEDIR) && sys::sync_folder(dir->get())) ++removed;
  }
  return removed;
}

Result<std::vector<std::string>> create_dirs_checked(const GrantedFolder& folder, const ConfinedPath& target) {
  std::vector<std::string> created;
  auto undo_and = [&](BridgeError e) -> Result<std::vector<std::string>> {
    remove_created_dirs(folder, created);
    return std::unexpected(std::move(e));
  };
  for (const auto& rel : target.missing) {
    auto p = confine::resolve_confined(folder, rel, confine::Resolve::AllowMissing);
    if (!p) return undo_and(std::move(p.error()));
    if (p->exists) continue;
    auto parts = split_path(p->abs);
    if (!parts) return undo_and(BridgeError("io", kNoFolder));
    auto dir = open_checked_dir(folder, parts->dir);
    if (!dir) return undo_and(std::move(dir.error()));
    if (auto made = sys::mkdirat(dir->get(), parts->name, 0777); !made) {
      if (made.error() == EEXIST) continue;
      return undo_and(BridgeError::from_io(made.error()));
    }
    created.push_back(rel);
    // What goes into the folder is only as safe as the folder's own name.
    if (auto synced = sys::sync_folder(dir->get()); !synced) return undo_and(BridgeError::from_io(synced.error()));
  }
  // The folder the file goes in must still be the one the path was resolved to. For a target
  // that is a link, that is the folder holding the link (not the one of the link's target).
  if (target.names.size() >= 2) {
    std::string parent_rel;
    for (std::size_t k = 0; k + 1 < target.names.size(); ++k) {
      if (k > 0) parent_rel.push_back('/');
      parent_rel += target.names[k];
    }
    auto parent = confine::resolve_confined(folder, parent_rel);
    auto expected = split_path(target.abs);
    if (!parent || !expected || !same_path(parent->real, expected->dir)) {
      return undo_and(BridgeError("refused", kFolderChanged));
    }
  }
  return created;
}

// ---- the replace --------------------------------------------------------------------------------
//
// The new content is written to a file without a name (O_TMPFILE) in the target's folder, which
// a crash simply drops. It gets a name only once it is complete and flushed: the target's own
// name for a new file, else a temporary name renamed over the target at once. A file system
// that cannot make a file without a name gets a named temporary file, recorded in the app data
// folder before it is made, so that what a crash leaves is removed at the next launch.

namespace {

constexpr std::string_view kTemporaryPrefix = ".talvenmir-";
constexpr std::size_t kEarlyWriteback = 1 << 20;
constexpr std::string_view kTemporarySuffix = ".tmp";

std::string temporary_name() {
  return std::string(kTemporaryPrefix) + unique_token("tmp").substr(0, 12) + std::string(kTemporarySuffix);
}

bool is_temporary_name(std::string_view name) {
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() && name.starts_with(kTemporaryPrefix) &&
         name.ends_with(kTemporarySuffix) && name.find('/') == std::string_view::npos;
}

// The kernel or the file system cannot make a file without a name there.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL; }

std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Writes "<folder>\n<name>" to a new record, flushed with its name: the record must be on the
// disk before the file it names can be.
Result<std::string> record_temporary(const std::string& undo_root, const std::string& dir, const std::string& name) {
  const std::string records = temporaries_dir_of(undo_root);
  TV_CHECK(as_result(sys::mkdirs(records, 0700)));
  const std::string path = records + "/" + unique_token("record").substr(0, 16);
  TV_TRY(out, as_result(sys::open(path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600)));
  auto written = sys::write_all(out.get(), dir + "\n" + name);
  if (written) written = sys::fsync_fd(out.get());
  if (written) written = sys::sync_folder(records);
  if (!written) {
    (void)sys::unlink(path);
    return fail_io(written.error());
  }
  return path;
}

// A replace up to its last step; whatever it made is removed when it is dropped before that.
// The content can be made in a folder above the target's own (`stage`), when that one is still
// to be created: the file is then moved into it at the end.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() { abandon(); }

  // With `flush` false the content is complete but not yet flushed: flush() must follow before
  // commit().
  Result<void> prepare(const std::string& undo_root, const GrantedFolder& folder, const std::string& real,
                       std::string_view content, const struct timespec* mtime, const std::string& stage = {},
                       bool flush = true);
  std::expected<void, int> flush() const { return sys::fsync_fd(tmp_.get()); }

  // Gives the content the target's name. `placed` once it has it (the old content is gone);
  // `err` is set when that did not happen, or when a folder could not be flushed afterwards.
  struct Outcome {
    bool placed = false;
    int err = 0;
    std::optional<BridgeError> refused;  // the target's folder is not the one it was
  };
  Outcome commit(const GrantedFolder& folder);

  // The new file's identity, from its own descriptor; names and renames do not change it.
  Sig sig;

  // Moves the new content's modification time on when the content has the size and time of
  // `old`: written in the same tick of the clock, the two could not be told apart by undo.
  // Each step is one the file system may keep, the smallest first. False when they still
  // cannot be told apart (a file system that keeps no such time).
  Result<bool> unlike(const Sig& old) {
    static constexpr std::uint64_t kSteps[] = {1, 1'000, 1'000'000, 1'000'000'000, 2'000'000'000};
    for (const std::uint64_t step : kSteps) {
      if (sig.size != old.size || sig.mtime_ns != old.mtime_ns) return true;
      const std::uint64_t t = old.mtime_ns + step;
      const struct timespec times[2] = {{0, UTIME_OMIT},
                                        {static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)}};
      if (::futimens(tmp_.get(), times) != 0) return false;
      struct stat st {};
      if (::fstat(tmp_.get(), &st) != 0) return fail_io(errno);
      auto identity = sig_from_stat(st);
      if (!identity) return fail("io", kNotChecked);
      sig = *identity;
    }
    return sig.size != old.size || sig.mtime_ns != old.mtime_ns;
  }

  // Removes what was made for the replace, once it cannot be placed any more.
  void abandon() {
    if (!tmp_name_.empty()) (void)sys::unlinkat(tmp_dir_, tmp_name_, 0);
    tmp_name_.clear();
    forget_record();
  }

 private:
  void forget_record() {
    if (!record_.empty()) (void)sys::unlink(record_);
    record_.clear();
  }
  // Links the unnamed file under `name` in the folder `dir`.
  int link_as(int dir, const std::string& name) {
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", tmp_.get());
    auto linked = sys::linkat(AT_FDCWD, from, dir, name, AT_SYMLINK_FOLLOW);
    return linked ? 0 : linked.error();
  }

  sys::Fd stage_;  // where the content was made
  std::string stage_path_;
  sys::Fd dir_;  // the target's folder (the stage, unless the content was made above it)
  std::string dir_path_;
  std::string name_;
  sys::Fd tmp_;
  bool unnamed_ = false;
  int tmp_dir_ = -1;      // the folder holding the temporary name
  std::string tmp_name_;  // the temporary's name, while it has one
  std::string record_;    // the record of that name, while there is one
  std::optional<OpenedFile> old_;
};

Result<void> Replacement::prepare(const std::string& undo_root, const GrantedFolder& folder, const std::string& real,
                                  std::string_view content, const struct timespec* mtime, const std::string& stage,
                                  bool flush) {
  auto parts = split_path(real);
  if (!parts) return fail("io", kNoFolder);
  dir_path_ = parts->dir;
  name_ = parts->name;
  stage_path_ = stage.empty() ? parts->dir : stage;
  const std::string& stage_path = stage_path_;
  TV_TRY(dir, open_checked_dir(folder, stage_path));
  stage_ = std::move(dir);

  // Created for this user only: the old file may not be readable by others, and its mode is
  // given to the new content only when that content is complete.
  int err = write_fault(WriteStep::unnamed);
  if (err == 0) {
    auto unnamed = sys::openat(stage_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed)
      tmp_ = std::move(*unnamed);
    else
      err = unnamed.error();
  }
  unnamed_ = static_cast<bool>(tmp_);
  if (!unnamed_) {
    if (!no_unnamed_files(err)) return fail_io(err);
    const std::string name = temporary_name();
    TV_TRY(record, record_temporary(undo_root, stage_path, name));
    record_ = std::move(record);
    TV_TRY(named,
           as_result(sys::openat(stage_.get(), name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600)));
    tmp_ = std::move(named);
    tmp_dir_ = stage_.get();
    tmp_name_ = name;
  }

  TV_CHECK(as_result(sys::write_all(tmp_.get(), content)));
  // A large content starts on its way to the disk now, while the rest is prepared; the flush
  // that follows then waits for less.
  if (!flush && content.size() >= kEarlyWriteback) (void)::sync_file_range(tmp_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);

  // A target whose folder is still to be made has no old file.
  if (stage.empty()) {
    TV_TRY(old, open_destination(folder, stage_.get(), name_));
    old_ = std::move(old);
  }

  const int tmp_fd = tmp_.get();
  // The old file's permission bits, never its set-user-id or set-group-id bits: the content is
  // new. A new file gets what any new file of this process gets.
  const mode_t mode = old_ ? (old_->st.st_mode & 0777) : (0666 & ~process_umask());
  auto finished = (flush ? finish_temporary : label_temporary)(
      tmp_fd, old_ ? old_->fd.get() : -1, [tmp_fd, mode, mtime]() -> std::expected<void, int> {
        if (::fchmod(tmp_fd, mode) != 0) return std::unexpected(errno);
        // A file system that keeps no such time still gets the content.
        if (mtime) {
          const struct timespec times[2] = {{0, UTIME_OMIT}, *mtime};
          (void)::futimens(tmp_fd, times);
        }
        return {};
      });
  TV_CHECK(as_result(std::move(finished)));
  if (const int fault = flush ? 0 : write_fault(WriteStep::sync)) return fail_io(fault);

  // Attributes set above change only the time of the inode, never the content's: the identity
  // is final before the flush.
  struct stat st {};
  if (::fstat(tmp_fd, &st) != 0) return fail_io(errno);
  auto identity = sig_from_stat(st);
  if (!identity) return fail("io", kNotChecked);
  sig = *identity;
  return {};
}

Replacement::Outcome Replacement::commit(const GrantedFolder& folder) {
  if (dir_path_ == stage_path_) {
    dir_ = sys::Fd(::dup(stage_.get()));
    if (!dir_) return {false, errno, std::nullopt};
  } else {
    auto dir = open_checked_dir(folder, dir_path_);
    if (!dir) return {false, 0, std::move(dir.error())};
    dir_ = std::move(*dir);
  }
  if (int err = write_fault(WriteStep::rename)) return {false, err, std::nullopt};
  bool placed = false;
  if (unnamed_) {
    // A new file takes its name directly and is never seen under another. Should something have
    // taken the name meanwhile, the content replaces it, as a rename would.
    if (!old_) {
      const int err = link_as(dir_.get(), name_);
      if (err == 0)
        placed = true;
      else if (err != EEXIST)
        return {false, err, std::nullopt};
    }
    if (!placed) {
      const std::string name = temporary_name();
      if (int err = link_as(dir_.get(), name)) return {false, err, std::nullopt};
      tmp_dir_ = dir_.get();
      tmp_name_ = name;
    }
  }
  if (!placed) {
    if (auto renamed = sys::renameat(tmp_dir_, tmp_name_, dir_.get(), name_); !renamed) {
      return {false, renamed.error(), std::nullopt};
    }
    tmp_name_.clear();
  }
  // The name is gone from the folder with the rename: a crash after this point finds nothing to
  // remove, so the record need not outlive it on the disk.
  forget_record();
  if (auto synced = sync_renamed(tmp_dir_ >= 0 ? tmp_dir_ : dir_.get(), dir_.get()); !synced) {
    return {true, synced.error(), std::nullopt};
  }
  return {true, 0, std::nullopt};
}

}  // namespace

std::string temporaries_dir_of(const std::string& undo_root) { return parent_folder(undo_root) + "/temporaries"; }

void remove_leftover_temporaries(const std::string& undo_root) {
  const std::string records = temporaries_dir_of(undo_root);
  std::vector<walk::DirItem> names;
  if (walk::read_dir(records, names)) return;
  for (const auto& record : names) {
    const std::string path = records + "/" + record.name;
    auto text = store::read_all(path);
    if (!text) continue;
    const std::size_t nl = text->find('\n');
    bool removed = nl == std::string::npos;  // a torn record names nothing
    if (!removed) {
      const std::string dir = text->substr(0, nl);
      const std::string name = text->substr(nl + 1);
      // Only a temporary file of ours, in a folder reached through no link, as it was recorded.
      auto opened = is_temporary_name(name) ? sys::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                            : std::unexpected(ENOENT);
      auto where = opened ? sys::fd_path(opened->get()) : std::unexpected(opened.error());
      auto st =
          where && *where == dir ? sys::fstatat(opened->get(), name, AT_SYMLINK_NOFOLLOW) : std::unexpected(ENOENT);
      if (!st) {
        removed = true;  // nothing of ours is there
      } else if (!S_ISREG(st->st_mode)) {
        removed = true;
      } else if (sys::unlinkat(opened->get(), name, 0)) {
        removed = static_cast<bool>(sys::sync_folder(opened->get()));
      }
    }
    if (removed) (void)sys::unlink(path);
  }
}

Result<Sig> replace_atomically(const std::string& undo_root, const GrantedFolder& folder, const std::string& real,
                               std::string_view content, const struct timespec* mtime) {
  Replacement r;
  TV_CHECK(r.prepare(undo_root, folder, real, content, mtime));
  auto done = r.commit(folder);
  if (!done.placed) return std::unexpected(done.refused ? std::move(*done.refused) : BridgeError::from_io(done.err));
  if (done.err != 0) return fail("io", kChangedNotSafe);
  return r.sig;
}

// ---- save with undo -------------------------------------------------------------------------------

Result<confine::TaskRight> check_task_grant(const std::string& undo_root, std::string_view task,
                                            std::string_view grant_id) {
  return confine::task_right(confine::tasks_dir_of(undo_root), task, grant_id, confine::TaskUse::Edit);
}

Result<Journal> journal_for(const std::string& undo_root, const confine::TaskRight& right) {
  TV_TRY(stored, read_journal(undo_root, right.task()));
  if (!stored) {
    Journal j;
    j.task_id = right.task();
    j.grant_id = right.grant_id();
    j.updated_ms = now_ms();
    return j;
  }
  if ((stored)->grant_id == right.grant_id()) return std::move(*stored);
  // A task with roots keeps the changes in all its roots in one journal; each entry names its
  // own folder.
  if (right.bound()) return std::move(*stored);
  return fail("wrong_folder", kWrongFolder);
}

Result<Journal> journal_for(const std::string& undo_root, std::string_view task, std::string_view grant_id) {
  TV_TRY(right, confine::task_right(confine::tasks_dir_of(undo_root), task, grant_id, confine::TaskUse::Read));
  return journal_for(undo_root, right);
}

Result<WriteResult> save_text_with_undo(const std::string& undo_root, const GrantedFolder& folder,
                                        const confine::TaskRight& right, std::string_view path,
                                        std::string_view content, KeepOld keep_old) {
  if (right.use() != confine::TaskUse::Edit) return fail("read_only_folder", confine::kReadOnlyFolder);
  const std::string& task = right.task();
  TV_TRY(target, confine::resolve_confined(folder, path, confine::Resolve::AllowMissing));
  if (target.exists) {
    TV_TRY(st, as_result(sys::stat(target.real)));
    if (S_ISDIR(st.st_mode)) {
      return fail("is_folder", target.rel + " is a folder, so a file cannot be written there.");
    }
    if (!S_ISREG(st.st_mode)) return fail("not_regular", target.rel + " is not a regular file.");
  }

  TV_TRY(journal, journal_for(undo_root, right));

  const JournalMark mark = mark_journal(undo_root, journal);

  // The content is made where it can be before anything visible changes: in the target's
  // folder, or above the folders still to be made for it.
  std::string stage;
  if (!target.missing.empty()) {
    TV_TRY(first, confine::resolve_confined(folder, target.missing.front(), confine::Resolve::AllowMissing));
    auto parts = split_path(first.abs);
    if (!parts) return fail("io", kNoFolder);
    stage = parts->dir;
  }

  Replacement replacement;
  std::optional<KeptCopy> kept;
  std::vector<std::string> created;
  sys::Together flushes;
  auto drop_snapshot = [&] {
    if (!kept) return;
    if (auto p = snapshot_path(undo_root, task, kept->snapshot.key)) (void)sys::unlink(*p);
    kept.reset();
  };
  auto give_up = [&](BridgeError e) -> Result<WriteResult> {
    (void)flushes.wait();
    replacement.abandon();
    remove_created_dirs(folder, created);
    drop_snapshot();
    return std::unexpected(std::move(e));
  };

  // The old content is kept (written, or linked as it is) and the new one written, both without
  // waiting on the disk; then the three that must be on the disk before the rename are flushed
  // at once: the snapshot with its name, the new content, and the journal's entry. They need no
  // order among themselves: until the rename the file is as it was, and an entry whose file is
  // still the old one (it matches the entry's `before`, or is the snapshot itself) is passed
  // over by undo, however much of its snapshot a crash left.
  if (target.exists) {
    auto keep = keep_original(undo_root, journal, folder, target.real, /* may_link= */ true);
    if (!keep) return give_up(std::move(keep.error()));
    kept = std::move(*keep);
    if (!kept && keep_old == KeepOld::Required) return give_up(BridgeError("undo_unavailable", kUndoUnavailable));
  }
  if (auto ready = replacement.prepare(undo_root, folder, target.real, content, nullptr, stage, /* flush= */ false);
      !ready) {
    return give_up(std::move(ready.error()));
  }
  if (kept && kept->exact) {
    auto unlike = replacement.unlike(kept->before);
    if (!unlike) return give_up(std::move(unlike.error()));
    // Without a time to tell them apart the entry records no `before`, and undo judges the
    // change by its snapshot as it always did.
    kept->exact = *unlike;
  }
  const Sig sig = replacement.sig;
  if (kept) flush_kept(*kept, flushes);
  flushes.start([&replacement] { return replacement.flush(); });

  // The journal names the change, and the folders it makes, before any of it is made. A crash
  // in between leaves an entry whose file is not there (undo passes over it); the other order
  // would leave a change, or a folder, that undo does not know of.
  const std::string& grant = right.grant_id();
  if (target.exists) {
    entry::Replace e{grant, target.rel, target.missing,
                     kept ? std::optional<std::string>(kept->snapshot.key) : std::nullopt, sig};
    if (kept && kept->exact) e.before = kept->before;
    journal.entries.emplace_back(std::move(e));
  } else {
    journal.entries.emplace_back(entry::Create{grant, target.rel, target.missing, sig});
  }
  journal.undone = false;
  if (auto w = write_journal(undo_root, journal); !w) {
    (void)rewind_journal(undo_root, journal, mark);
    return give_up(std::move(w.error()));
  }

  // Until the new content has its name, nothing the user sees has changed but new folders: the
  // entry goes again, and with it what was made. Should taking back the entry fail, it names a
  // change that undo finds was not made: by its `before`, or else by its copy, which then stays
  // (unless it is a second name of the user's file, which must not outlive the write).
  auto not_made = [&](BridgeError e) -> Result<WriteResult> {
    if (!rewind_journal(undo_root, journal, mark) && kept && !kept->exact && !kept->linked) kept.reset();
    return give_up(std::move(e));
  };
  if (auto flushed = flushes.wait(); !flushed) return not_made(BridgeError::from_io(flushed.error()));
  auto made = create_dirs_checked(folder, target);
  if (!made) return not_made(std::move(made.error()));
  created = std::move(*made);
  auto done = replacement.commit(folder);
  if (!done.placed) return not_made(done.refused ? std::move(*done.refused) : BridgeError::from_io(done.err));
  if (done.err != 0) return fail("io", kChangedNotSafe);
  return WriteResult{target.exists, sig.size};
}

// ---- bodies ---------------------------------------------------------------------------------------

Result<WriteResult> write_bytes(Bridge& bridge, std::string_view grant_id, std::string_view task, std::string_view path,
                                std::string_view bytes) {
  std::lock_guard change(bridge.change_lock);
  TV_TRY(right, check_task_grant(bridge.undo_root, task, grant_id));
  TV_TRY(folder, confine::resolve_grant(bridge, grant_id));
  return save_text_with_undo(bridge.undo_root, folder, right, path, bytes, KeepOld::IfPossible);
}

Result<WriteResult> write_text(Bridge& bridge, std::string_view grant_id, std::string_view task, std::string_view path,
                               std::string_view content) {
  return write_bytes(bridge, grant_id, task, path, content);
}

}  // namespace fsops
