// Undo of a task's recorded changes, the summary of its journal, and snapshots kept on request.
//
// Undo only ever puts back what the task itself left: a file is acted on while its identity is
// still the one recorded, files go back only into places that are free (the file system refuses
// to rename over anything, so a place taken at the last moment is reported rather than
// overwritten), created files go to the Trash, and folders are removed only when empty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unordered_set>

#include "confine.h"
#include "fsops.h"
#include "util/sys_calls.h"
#include "util/text.h"

using confine::BoundRoot;
using confine::Bridge;
using confine::GrantedFolder;
using confine::GrantId;

namespace fsops {
namespace {

constexpr const char* kMissing = "missing";
constexpr const char* kChanged = "changed";
constexpr const char* kNoCopy = "no_copy";
constexpr const char* kError = "error";
// Not a leftover: the change was recorded but never made (a crash between the two, or a failure
// whose entry could not be taken back), and its file is as it was before.
constexpr const char* kNotMade = "";

// Paths as the page shows them: the label of the first root of the change's folder in front.
class Labels {
 public:
  explicit Labels(std::optional<std::vector<BoundRoot>> roots) : roots_(std::move(roots)) {}

  std::string show(const GrantId& grant, const std::string& path) const {
    if (roots_) {
      for (const auto& r : *roots_) {
        if (r.grant_id == grant) return r.label + "/" + path;
      }
    }
    return path;
  }

 private:
  std::optional<std::vector<BoundRoot>> roots_;
};

// The folder of an entry: its own, or the journal's for entries written before they named one.
const GrantId& grant_of(const Entry& e, const Journal& journal) {
  const GrantId& own = entry_grant_id(e);
  return own.empty() ? journal.grant_id : own;
}

bool is_not_found(const BridgeError& e) { return std::string_view(e.code) == "not_found"; }

// Something is at the path, a final link counted as itself.
bool entry_there(const std::string& abs) { return sys::lstat(abs).has_value(); }

// A file's recorded identity against what is there now: size and time (the inode is not
// compared, as a replace gives the file a new one).
bool same_content(const Sig& now, const Sig& recorded) {
  return now.size == recorded.size && now.mtime_ns == recorded.mtime_ns;
}

// The original path that the item's info/<name>.trashinfo names, percent-escapes decoded; none
// when there is no such readable file or it names no path.
std::optional<std::string> trashed_from(const TrashSlot& slot) {
  auto info = sys::openat(slot.trash.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!info) return std::nullopt;
  auto file =
      sys::openat(info->get(), slot.name + ".trashinfo", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = confine::read_limited(file->get(), 65'536);
  if (!text) return std::nullopt;
  return trash_info_path(*text);
}

// The walk over one journal: its counts, its leftovers and the folders to take back per grant.
class Undoer {
 public:
  Undoer(const Bridge& bridge, std::string_view task)
      : bridge_(bridge), task_(task), home_trash_(bridge.home_trash) {}

  // Each step answers nullptr when it undid its change, or the reason it could not.
  const char* create(const GrantedFolder& folder, const entry::Create& e) {
    std::string abs;
    if (const char* reason = check_create(folder, e, abs)) return reason;
    // Into the Trash, never deleted: the user can still take it back from there.
    if (!move_to_trash(home_trash_, folder, abs)) return kError;
    ++report.removed_files;
    return nullptr;
  }

  // Whether a created file is still the one the task left: nullptr with its path in `abs` when
  // it can go.
  static const char* check_create(const GrantedFolder& folder, const entry::Create& e, std::string& abs) {
    auto p = confine::resolve_confined(folder, e.path);
    if (!p) return is_not_found(p.error()) ? kMissing : kError;
    auto sig = sig_of(p->real);
    if (!sig) return kMissing;
    if (!same_content(*sig, e.after)) return kChanged;
    if (p->is_link) return kChanged;
    abs = p->abs;
    return nullptr;
  }

  // Created files checked and waiting to go to the Trash together: a task of many new files
  // then waits on the disk a few times in all rather than a few times per file. Whatever else
  // undo does waits until they are gone, so that every step still happens in the journal's
  // reverse order.
  struct Waiting {
    std::string shown;
    GrantedFolder folder;
    std::string abs;
  };
  bool waiting_for(const std::string& abs) const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.abs == abs; });
  }
  void wait(std::string shown, const GrantedFolder& folder, std::string abs) {
    waiting_.push_back(Waiting{std::move(shown), folder, std::move(abs)});
  }
  void trash_waiting() {
    if (waiting_.empty()) return;
    std::vector<TrashItem> items;
    items.reserve(waiting_.size());
    for (const auto& w : waiting_) items.push_back(TrashItem{&w.folder, w.abs});
    const auto moved = move_many_to_trash(home_trash_, items);
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      if (moved[i])
        ++report.removed_files;
      else
        report.left.push_back({waiting_[i].shown, kError});
    }
    waiting_.clear();
  }

  const char* replace(const GrantedFolder& folder, const entry::Replace& e) {
    auto p = confine::resolve_confined(folder, e.path);
    if (!p) return is_not_found(p.error()) ? kMissing : kError;
    auto sig = sig_of(p->real);
    if (!sig) return kMissing;
    if (!same_content(*sig, e.after)) return never_replaced(*sig, e) ? kNotMade : kChanged;
    if (!e.snapshot) return kNoCopy;
    auto copy_path = snapshot_path(bridge_.undo_root, task_, *e.snapshot);
    if (!copy_path) return kError;
    auto undo_folder = confine::check_folder(bridge_.undo_root);
    if (!undo_folder) return kError;
    auto copy = open_regular(*undo_folder, *copy_path);
    if (!copy) return kNoCopy;
    // A snapshot linked to the old file is that file itself: while it still is at its place,
    // the change was never made (a crash before the rename), however the new content looked.
    if (auto now = sys::lstat(p->real); now && now->st_dev == copy->st.st_dev && now->st_ino == copy->st.st_ino) {
      return kNotMade;
    }
    // A copy unlike the file it kept is not whole (cut short by a crash before the change was
    // made) or was written to since: it is not given back.
    if (e.before) {
      auto kept = sig_from_stat(copy->st);
      if (!kept || !same_content(*kept, *e.before)) return kNoCopy;
    }
    auto bytes = confine::read_limited(copy->fd.get(), kSnapshotFileLimit);
    if (!bytes) return kNoCopy;
    // The copy carries the old file's modification time, and the file gets it back: an older
    // entry of the same file (its creation, an earlier replace) then still recognises it.
    const struct timespec mtime = copy->st.st_mtim;
    if (!replace_atomically(bridge_.undo_root, folder, p->real, *bytes, &mtime)) return kError;
    ++report.restored;
    return nullptr;
  }

  const char* move(const GrantedFolder& folder, const GrantId& grant, const entry::Move& e) {
    // A moved link is put back as the link itself, wherever it leads from where it is now.
    auto to = confine::resolve_confined(folder, e.to, confine::Resolve::NoFollowLast);
    if (!to) return is_not_found(to.error()) ? (never_moved(folder, e) ? kNotMade : kMissing) : kError;
    auto sig = sig_of(to->abs);
    if (!sig) return never_moved(folder, e) ? kNotMade : kMissing;
    if (!same_content(*sig, e.after)) return kChanged;
    auto from = confine::resolve_confined(folder, e.from, confine::Resolve::AllowMissing);
    if (!from) return kError;
    if (from->exists || entry_there(from->abs)) return kChanged;
    auto made = create_dirs_checked(folder, *from);
    if (!made) return kError;
    take_back(grant, *made);
    auto to_parts = split_path(to->abs);
    auto from_parts = split_path(from->abs);
    if (!to_parts || !from_parts) return kError;
    auto to_dir = open_checked_dir(folder, to_parts->dir);
    if (!to_dir) return kError;
    auto from_dir = open_checked_dir(folder, from_parts->dir);
    if (!from_dir) return kError;
    if (auto moved = rename_noreplace(to_dir->get(), to_parts->name, from_dir->get(), from_parts->name); !moved) {
      return moved.error() == EEXIST ? kChanged : kError;
    }
    // On the disk before the journal can say the change is undone.
    if (!sync_renamed(to_dir->get(), from_dir->get())) return kError;
    ++report.restored;
    return nullptr;
  }

  const char* trash(const GrantedFolder& folder, const GrantId& grant, const entry::Trash& e) {
    // Only an item of one of the user's own Trash folders is taken, and only while it is the
    // very file the task put there: a Trash reuses a name once it has been emptied, and a
    // stranger's file of the same size must not be pulled into a granted folder.
    auto slot = open_trash_slot(home_trash_, e.trashed);
    if (!slot) {
      if (slot.error() != TrashSlotError::missing) return kError;
      return never_moved(folder, e.path, e.before) ? kNotMade : kMissing;
    }
    auto st = sys::fstatat(slot->files.get(), slot->name, AT_SYMLINK_NOFOLLOW);
    if (!st) return never_moved(folder, e.path, e.before) ? kNotMade : kMissing;
    auto sig = sig_from_stat(*st);
    if (!sig) return kMissing;
    // The time is not compared: putting a file in the Trash may touch it.
    if (sig->size != e.before.size || sig->ino != e.before.ino) return kChanged;

    auto p = confine::resolve_confined(folder, e.path, confine::Resolve::AllowMissing);
    if (!p) return kError;
    // An inode number is reused once its file is gone, so the item must also still say that it
    // came from here (a home Trash records the absolute path, a volume's the path below its top).
    std::string from = p->abs;
    if (!slot->top.empty()) {
      const std::size_t skip = slot->top == "/" ? 1 : slot->top.size() + 1;
      if (!confine::lies_in(p->abs, slot->top) || p->abs.size() <= skip) return kChanged;
      from = p->abs.substr(skip);
    }
    if (trashed_from(*slot) != from) return kChanged;
    if (p->exists || entry_there(p->abs)) return kChanged;
    auto made = create_dirs_checked(folder, *p);
    if (!made) return kError;
    take_back(grant, *made);
    auto parts = split_path(p->abs);
    if (!parts) return kError;
    auto dir = open_checked_dir(folder, parts->dir);
    if (!dir) return kError;
    if (auto moved = rename_noreplace(slot->files.get(), slot->name, dir->get(), parts->name); !moved) {
      return moved.error() == EEXIST ? kChanged : kError;
    }
    if (!sync_renamed(slot->files.get(), dir->get())) return kError;
    // The item's description would now describe nothing.
    auto info = sys::openat(slot->trash.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A description left by a power cut only describes an item that is not there.
    if (info && sys::unlinkat(info->get(), slot->name + ".trashinfo", 0)) (void)sys::sync_folder(info->get());
    ++report.restored;
    return nullptr;
  }

  // The file still has the size and time of the old file, which its copy keeps.
  bool never_replaced(const Sig& now, const entry::Replace& e) const {
    if (e.before) return same_content(now, *e.before);
    if (!e.snapshot) return false;
    auto copy_path = snapshot_path(bridge_.undo_root, task_, *e.snapshot);
    auto undo_folder = confine::check_folder(bridge_.undo_root);
    if (!copy_path || !undo_folder) return false;
    auto copy = open_regular(*undo_folder, *copy_path);
    if (!copy) return false;
    auto kept = sig_from_stat(copy->st);
    return kept && same_content(now, *kept);
  }

  // The file a move or trash recorded is still at its first place, the very same file.
  static bool never_moved(const GrantedFolder& folder, const std::string& path, const Sig& sig) {
    auto p = confine::resolve_confined(folder, path);
    if (!p) return false;
    auto now = sig_of(p->abs);
    return now && now->ino == sig.ino && same_content(*now, sig);
  }
  static bool never_moved(const GrantedFolder& folder, const entry::Move& e) {
    return never_moved(folder, e.from, e.after);
  }

  void take_back(const GrantId& grant, const std::vector<std::string>& dirs) {
    auto& list = folders[grant];
    list.insert(list.end(), dirs.begin(), dirs.end());
  }

  UndoReport report;
  // Sorted by grant id, the order in which the folders are taken back.
  std::map<GrantId, std::vector<std::string>> folders;

 private:
  std::vector<Waiting> waiting_;
  const Bridge& bridge_;
  std::string_view task_;
  const std::string home_trash_;
};

// The path undo and the summary show for an entry: for a move, where the task put the file.
const std::string& shown_path(const Entry& e) {
  return std::visit(
      [](const auto& v) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, entry::Move>) {
          return v.to;
        } else {
          return v.path;
        }
      },
      e);
}

}  // namespace

// ---- the Trash entries undo takes back ----------------------------------------------------------

std::expected<TrashSlot, TrashSlotError> open_trash_slot(const std::string& home_trash, const std::string& trashed) {
  using E = TrashSlotError;
  if (trashed.empty() || trashed.front() != '/' || sys::has_nul(trashed)) return std::unexpected(E::not_a_trash);
  auto item = split_path(trashed);
  if (!item || item->name == "." || item->name == "..") return std::unexpected(E::not_a_trash);
  auto files = split_path(item->dir);
  if (!files || files->name != "files") return std::unexpected(E::not_a_trash);
  const std::string& trash = files->dir;
  auto trash_parts = split_path(trash);
  if (!trash_parts) return std::unexpected(E::not_a_trash);

  // The forms a Trash of a volume takes: $top/.Trash-$uid, or $top/.Trash/$uid.
  const std::string uid = std::to_string(::geteuid());
  std::optional<std::string> top;
  bool shared = false;
  if (trash_parts->name == ".Trash-" + uid) {
    top = trash_parts->dir;
  } else if (trash_parts->name == uid) {
    if (auto above = split_path(trash_parts->dir); above && above->name == ".Trash") {
      top = above->dir;
      shared = true;
    }
  }
  const bool home_named = trash == home_trash || sys::real_path(home_trash) == trash;

  // The home Trash may lie behind a link of the user's own making, so its path is followed.
  auto opened = sys::open(trash, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!opened) {
    const int err = opened.error();
    if (err == ENOENT) return std::unexpected(home_named || top ? E::missing : E::not_a_trash);
    if (err == ENOTDIR || err == ELOOP) return std::unexpected(E::not_a_trash);
    return std::unexpected(E::failed);
  }
  sys::Fd trash_fd = std::move(*opened);
  struct stat st {};
  if (::fstat(trash_fd.get(), &st) != 0) return std::unexpected(E::failed);
  if (st.st_uid != ::geteuid()) return std::unexpected(E::not_a_trash);

  bool is_home = false;
  if (auto home = sys::open(home_trash, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    struct stat hs {};
    is_home = ::fstat(home->get(), &hs) == 0 && hs.st_dev == st.st_dev && hs.st_ino == st.st_ino;
  }
  if (!is_home) {
    if (!top) return std::unexpected(E::not_a_trash);
    // A volume's Trash is reached through no link at all, and sits at the top of its volume:
    // the highest folder still on the volume's device.
    auto where = sys::fd_path(trash_fd.get());
    if (!where || *where != trash) return std::unexpected(E::not_a_trash);
    auto top_st = sys::lstat(*top);
    if (!top_st || !S_ISDIR(top_st->st_mode) || top_st->st_dev != st.st_dev) return std::unexpected(E::not_a_trash);
    if (*top != "/") {
      auto up = split_path(*top);
      if (!up) return std::unexpected(E::not_a_trash);
      auto up_st = sys::lstat(up->dir);
      if (!up_st || up_st->st_dev == st.st_dev) return std::unexpected(E::not_a_trash);
    }
    if (shared) {
      auto sticky = sys::lstat(trash_parts->dir);
      if (!sticky || !S_ISDIR(sticky->st_mode) || (sticky->st_mode & S_ISVTX) == 0) {
        return std::unexpected(E::not_a_trash);
      }
    }
  }

  TrashSlot slot;
  auto files_fd = sys::openat(trash_fd.get(), "files", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!files_fd) {
    const int err = files_fd.error();
    if (err == ENOENT) return std::unexpected(E::missing);
    if (err == ENOTDIR || err == ELOOP) return std::unexpected(E::not_a_trash);
    return std::unexpected(E::failed);
  }
  slot.files = std::move(*files_fd);
  struct stat fs {};
  if (::fstat(slot.files.get(), &fs) != 0) return std::unexpected(E::failed);
  if (fs.st_uid != ::geteuid() || fs.st_dev != st.st_dev) return std::unexpected(E::not_a_trash);
  slot.trash = std::move(trash_fd);
  slot.name = item->name;
  if (!is_home) slot.top = *top;
  return slot;
}

// ---- undo -------------------------------------------------------------------------------------

Result<UndoReport> undo(Bridge& bridge, std::string_view task) {
  std::lock_guard change(bridge.change_lock);
  TV_TRY(stored, read_journal(bridge.undo_root, task));
  if (!stored || (stored)->entries.empty() || (stored)->undone) return UndoReport{};
  Journal& journal = *stored;
  TV_TRY(roots, confine::read_roots(confine::tasks_dir_of(bridge.undo_root), task));
  const Labels labels(std::move(roots));

  Undoer undoer(bridge, task);
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const Entry& e = *it;
    const GrantId& grant = grant_of(e, journal);
    auto leave = [&](const char* reason) {
      undoer.trash_waiting();
      undoer.report.left.push_back({labels.show(grant, shown_path(e)), reason});
    };

    if (!check_task_grant(bridge.undo_root, task, grant)) {
      leave(kError);
      continue;
    }
    auto folder = confine::resolve_grant(bridge, grant);
    if (!folder) {
      leave(kError);
      continue;
    }
    if (const auto* created = std::get_if<entry::Create>(&e)) {
      std::string abs;
      if (!Undoer::check_create(*folder, *created, abs) && !undoer.waiting_for(abs)) {
        undoer.take_back(grant, created->created_dirs);
        undoer.wait(labels.show(grant, created->path), *folder, std::move(abs));
        continue;
      }
    }
    undoer.trash_waiting();
    const char* reason = std::visit(
        [&](const auto& v) -> const char* {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, entry::Create>) {
            undoer.take_back(grant, v.created_dirs);
            return undoer.create(*folder, v);
          } else if constexpr (std::is_same_v<T, entry::Replace>) {
            undoer.take_back(grant, v.created_dirs);
            return undoer.replace(*folder, v);
          } else if constexpr (std::is_same_v<T, entry::Move>) {
            undoer.take_back(grant, v.created_dirs);
            return undoer.move(*folder, grant, v);
          } else {
            return undoer.trash(*folder, grant, v);
          }
        },
        e);
    if (reason && reason != kNotMade) leave(reason);
  }
  undoer.trash_waiting();

  for (const auto& [grant, dirs] : undoer.folders) {
    if (dirs.empty()) continue;
    auto folder = confine::resolve_grant(bridge, grant);
    if (!folder) continue;
    undoer.report.removed_folders += remove_created_dirs(*folder, dirs);
  }

  if (undoer.report.left.empty()) {
    journal.undone = true;
    if (!write_journal(bridge.undo_root, journal)) return fail("io", kJournalNotWritten);
  }
  return std::move(undoer.report);
}

// ---- journal summary ----------------------------------------------------------------------------

Result<std::optional<confine::GrantId>> journal_folder(const std::string& undo_root, std::string_view task) {
  TV_TRY(stored, read_journal(undo_root, task));
  if (!stored) return std::optional<confine::GrantId>{};
  return std::optional<confine::GrantId>(std::move(stored->grant_id));
}

Result<std::optional<JournalSummary>> journal(const Bridge& bridge, std::string_view task) {
  TV_TRY(stored, read_journal(bridge.undo_root, task));
  if (!stored) return std::optional<JournalSummary>{};
  TV_TRY(roots, confine::read_roots(confine::tasks_dir_of(bridge.undo_root), task));
  const Journal& j = *stored;
  if (j.entries.empty()) return std::optional<JournalSummary>{};
  const Labels labels(std::move(roots));

  JournalSummary s;
  std::vector<std::string> folders;
  auto collect = [&](const GrantId& grant, const std::vector<std::string>& dirs) {
    for (const auto& d : dirs) folders.push_back(labels.show(grant, d));
  };
  for (const Entry& e : j.entries) {
    const GrantId& grant = grant_of(e, j);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, entry::Create>) {
            s.created_files.push_back(labels.show(grant, v.path));
            collect(grant, v.created_dirs);
          } else if constexpr (std::is_same_v<T, entry::Replace>) {
            s.replaced_files.push_back(labels.show(grant, v.path));
            collect(grant, v.created_dirs);
            if (!v.snapshot) s.without_copy.push_back(labels.show(grant, v.path));
          } else if constexpr (std::is_same_v<T, entry::Move>) {
            s.moved_files.push_back({labels.show(grant, v.from), labels.show(grant, v.to)});
            collect(grant, v.created_dirs);
          } else {
            s.trashed_files.push_back(labels.show(grant, v.path));
          }
        },
        e);
  }
  std::unordered_set<std::string> seen;
  for (auto& f : folders) {
    if (seen.insert(f).second) s.created_folders.push_back(std::move(f));
  }
  s.undone = j.undone;
  s.snapshot_bytes = j.snapshot_bytes;
  return std::optional<JournalSummary>(std::move(s));
}

// ---- snapshot -----------------------------------------------------------------------------------

Result<std::optional<SnapshotResult>> snapshot(Bridge& bridge, std::string_view grant_id, std::string_view task,
                                               std::string_view path) {
  std::lock_guard change(bridge.change_lock);
  TV_TRY(folder, confine::resolve_grant(bridge, grant_id));
  TV_TRY(target, confine::resolve_confined(folder, path));
  TV_TRY(st, as_result(sys::stat(target.real)));
  if (!S_ISREG(st.st_mode)) return std::optional<SnapshotResult>{};

  TV_TRY(journal, journal_for(bridge.undo_root, task, grant_id));
  TV_TRY(kept, snapshot_original(bridge.undo_root, journal, folder, target.real));
  // Written also without a copy, so the first call for a task starts its journal.
  TV_CHECK(write_journal(bridge.undo_root, journal));
  if (!kept) return std::optional<SnapshotResult>{};
  return std::optional<SnapshotResult>(SnapshotResult{(kept)->key, (kept)->bytes});
}

std::optional<std::string> trash_info_path(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Path=")) continue;
    return text::percent_decode_strict(line.substr(5));
  }
  return std::nullopt;
}

}  // namespace fsops
