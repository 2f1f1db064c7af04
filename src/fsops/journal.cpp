// The undo journal of a task (undo/<task id>/journal.json) and the snapshots of replaced files
// (undo/<task id>/originals/<key>).
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops.h"
#include "util/store.h"
#include "util/text.h"

namespace fsops {
namespace {

using jsonx::Json;

std::optional<std::uint64_t> read_u64(const Json& j) {
  auto n = jsonx::as_unsigned(j, UINT64_MAX, "u64");
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::string> read_string(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::optional<std::vector<std::string>> read_strings(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The members of an object by name; unknown names are ignored (repeats were refused by the
// reader already).
struct Fields {
  const Json& obj;
  const Json* get(std::string_view key) const {
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
  }
};

template <class T, class F>
bool take(const Fields& f, std::string_view key, T& out, F read) {
  const Json* v = f.get(key);
  if (!v) return false;
  auto r = read(*v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

bool take_sig(const Fields& f, std::string_view key, Sig& out) { return take(f, key, out, read_sig); }

Json strings_json(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

bool is_hex_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

const GrantId& entry_grant_id(const Entry& e) {
  return std::visit([](const auto& v) -> const GrantId& { return v.grant_id; }, e);
}

Result<std::string> journal_dir(const std::string& undo_root, std::string_view task) {
  if (!confine::is_task_id(task)) return fail("bad_task", confine::kBadTask);
  std::string dir = undo_root;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  dir.append(task);
  return dir;
}

// ---- records ----------------------------------------------------------------------------------

std::optional<Sig> read_sig(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Fields f{j};
  Sig s;
  if (!take(f, "size", s.size, read_u64) || !take(f, "mtime_ns", s.mtime_ns, read_u64) ||
      !take(f, "ino", s.ino, read_u64)) {
    return std::nullopt;
  }
  return s;
}

Json write_sig(const Sig& sig) {
  Json j = Json::object();
  j["size"] = sig.size;
  j["mtime_ns"] = sig.mtime_ns;
  j["ino"] = sig.ino;
  return j;
}

std::optional<Entry> read_entry(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Fields f{j};
  std::string kind;
  if (!take(f, "kind", kind, read_string)) return std::nullopt;
  // Entries written before they named their folder have no grant_id.
  std::string grant;
  if (f.get("grant_id") && !take(f, "grant_id", grant, read_string)) return std::nullopt;

  if (kind == "create") {
    entry::Create e{grant, {}, {}, {}};
    if (!take(f, "path", e.path, read_string) || !take(f, "created_dirs", e.created_dirs, read_strings) ||
        !take_sig(f, "after", e.after)) {
      return std::nullopt;
    }
    return e;
  }
  if (kind == "replace") {
    entry::Replace e{grant, {}, {}, {}, {}};
    if (!take(f, "path", e.path, read_string) || !take(f, "created_dirs", e.created_dirs, read_strings) ||
        !take_sig(f, "after", e.after)) {
      return std::nullopt;
    }
    if (const Json* snap = f.get("snapshot"); snap && !snap->is_null()) {
      if (!snap->is_string()) return std::nullopt;
      e.snapshot = snap->get<std::string>();
    }
    return e;
  }
  if (kind == "move") {
    entry::Move e{grant, {}, {}, {}, {}};
    if (!take(f, "from", e.from, read_string) || !take(f, "to", e.to, read_string) ||
        !take(f, "created_dirs", e.created_dirs, read_strings) || !take_sig(f, "after", e.after)) {
      return std::nullopt;
    }
    return e;
  }
  if (kind == "trash") {
    entry::Trash e{grant, {}, {}, {}};
    if (!take(f, "path", e.path, read_string) || !take(f, "trashed", e.trashed, read_string) ||
        !take_sig(f, "before", e.before)) {
      return std::nullopt;
    }
    return e;
  }
  return std::nullopt;
}

Json write_entry(const Entry& e) {
  Json j = Json::object();
  std::visit(
      [&j](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, entry::Create>) {
          j["kind"] = "create";
          j["grant_id"] = v.grant_id;
          j["path"] = v.path;
          j["created_dirs"] = strings_json(v.created_dirs);
          j["after"] = write_sig(v.after);
        } else if constexpr (std::is_same_v<T, entry::Replace>) {
          j["kind"] = "replace";
          j["grant_id"] = v.grant_id;
          j["path"] = v.path;
          j["created_dirs"] = strings_json(v.created_dirs);
          j["snapshot"] = v.snapshot ? Json(*v.snapshot) : Json(nullptr);
          j["after"] = write_sig(v.after);
        } else if constexpr (std::is_same_v<T, entry::Move>) {
          j["kind"] = "move";
          j["grant_id"] = v.grant_id;
          j["from"] = v.from;
          j["to"] = v.to;
          j["created_dirs"] = strings_json(v.created_dirs);
          j["after"] = write_sig(v.after);
        } else {
          j["kind"] = "trash";
          j["grant_id"] = v.grant_id;
          j["path"] = v.path;
          j["trashed"] = v.trashed;
          j["before"] = write_sig(v.before);
        }
      },
      e);
  return j;
}

std::optional<Journal> parse_journal(std::string_view text) {
  auto doc = jsonx::parse_record(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Fields f{*doc};
  Journal out;
  const Json* entries = f.get("entries");
  if (!take(f, "task_id", out.task_id, read_string) || !take(f, "grant_id", out.grant_id, read_string) ||
      !entries || !entries->is_array() || !take(f, "snapshot_bytes", out.snapshot_bytes, read_u64) ||
      !f.get("undone") || !f.get("undone")->is_boolean() || !take(f, "updated_ms", out.updated_ms, read_u64)) {
    return std::nullopt;
  }
  out.undone = f.get("undone")->get<bool>();
  out.entries.reserve(entries->size());
  for (const auto& e : *entries) {
    auto entry = read_entry(e);
    if (!entry) return std::nullopt;
    out.entries.push_back(std::move(*entry));
  }
  return out;
}

std::string journal_to_json(const Journal& journal) {
  Json j = Json::object();
  j["task_id"] = journal.task_id;
  j["grant_id"] = journal.grant_id;
  Json entries = Json::array();
  for (const auto& e : journal.entries) entries.push_back(write_entry(e));
  j["entries"] = std::move(entries);
  j["snapshot_bytes"] = journal.snapshot_bytes;
  j["undone"] = journal.undone;
  j["updated_ms"] = journal.updated_ms;
  return jsonx::dump(j);
}

// ---- journal.json -----------------------------------------------------------------------------

Result<std::optional<Journal>> read_journal(const std::string& undo_root, std::string_view task) {
  auto dir = journal_dir(undo_root, task);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto bytes = store::read_all(*dir + "/journal.json");
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<Journal>{};
    return fail_io(bytes.error());
  }
  auto journal = parse_journal(*bytes);
  if (!journal) return fail("io", kJournalUnreadable);
  return std::optional<Journal>(std::move(*journal));
}

// Defined with the write seam (write.cpp).
int write_fault(WriteStep step);

Result<void> write_journal(const std::string& undo_root, Journal& journal) {
  auto dir = journal_dir(undo_root, journal.task_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto made = sys::mkdirs(*dir, 0777); !made) return fail_io(made.error());
  journal.updated_ms = now_ms();
  const std::string bytes = journal_to_json(journal);
  if (int err = write_fault(WriteStep::journal)) return fail_io(err);
  return store::write_atomic(*dir + "/journal.json", bytes);
}

JournalMark mark_journal(const std::string& undo_root, const Journal& journal) {
  JournalMark m{false, journal.entries.size(), journal.snapshot_bytes, journal.undone, journal.updated_ms};
  if (auto dir = journal_dir(undo_root, journal.task_id)) {
    struct stat st {};
    m.stored = ::lstat((*dir + "/journal.json").c_str(), &st) == 0;
  }
  return m;
}

Result<void> rewind_journal(const std::string& undo_root, Journal& journal, const JournalMark& mark) {
  if (journal.entries.size() > mark.entries) journal.entries.resize(mark.entries);
  journal.snapshot_bytes = mark.snapshot_bytes;
  journal.undone = mark.undone;
  journal.updated_ms = mark.updated_ms;
  auto dir = journal_dir(undo_root, journal.task_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!mark.stored) {
    if (::unlink((*dir + "/journal.json").c_str()) != 0 && errno != ENOENT) return fail_io(errno);
    if (auto synced = sys::sync_folder(*dir); !synced) return fail_io(synced.error());
    return {};
  }
  return store::write_atomic(*dir + "/journal.json", journal_to_json(journal));
}

// ---- snapshots --------------------------------------------------------------------------------

Result<std::string> snapshot_path(const std::string& undo_root, std::string_view task, std::string_view key) {
  if (!is_hex_key(key)) return fail("io", kBadSnapshotKey);
  auto dir = journal_dir(undo_root, task);
  if (!dir) return std::unexpected(std::move(dir.error()));
  *dir += "/originals/";
  dir->append(key);
  return dir;
}

Result<std::optional<Snapshot>> snapshot_original(const std::string& undo_root, Journal& journal,
                                                  const GrantedFolder& folder, const std::string& abs) {
  // open_regular reads the size and type from the open descriptor.
  auto file = open_regular(folder, abs);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!S_ISREG(file->st.st_mode)) return std::optional<Snapshot>{};
  const auto size = static_cast<std::uint64_t>(file->st.st_size);
  if (size > kSnapshotFileLimit) return std::optional<Snapshot>{};
  if (journal.snapshot_bytes > kSnapshotBudget || size > kSnapshotBudget - journal.snapshot_bytes) {
    return std::optional<Snapshot>{};
  }

  const std::string key = unique_token(text::decode_lossy(abs));
  auto path = snapshot_path(undo_root, journal.task_id, key);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string originals = path->substr(0, path->rfind('/'));
  if (auto made = sys::mkdirs(originals, 0777); !made) return fail_io(made.error());

  auto bytes = confine::read_limited(file->fd.get(), std::min(kSnapshotFileLimit, kSnapshotBudget - journal.snapshot_bytes));
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  sys::Fd out(::open(path->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail_io(errno);
  // The snapshot is the only copy of the old content once the file is replaced: it must be on
  // the disk, with its name, before that happens.
  auto written = sys::write_all(out.get(), *bytes);
  // The copy keeps the file's modification time, which undo gives back with the content, so
  // that an older change of the same file still recognises it afterwards.
  if (written) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, file->st.st_mtim};
    (void)::futimens(out.get(), times);
  }
  if (written) written = sys::fsync_fd(out.get());
  if (written) written = sys::sync_folder(originals);
  if (!written) {
    out.reset();
    ::unlink(path->c_str());
    return fail_io(written.error());
  }

  journal.snapshot_bytes += bytes->size();
  return std::optional<Snapshot>(Snapshot{key, bytes->size()});
}

}  // namespace fsops
