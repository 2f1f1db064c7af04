// The undo journal of a task (undo/<task id>/journal.json) and the snapshots of replaced files
// (undo/<task id>/originals/<key>).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "confine.h"
#include "fsops.h"
#include "util/store.h"
#include "util/sys_calls.h"
#include "util/text.h"

using confine::GrantedFolder;
using confine::GrantId;
using confine::OpenedFile;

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
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

const GrantId& entry_grant_id(const Entry& e) {
  return std::visit([](const auto& v) -> const GrantId& { return v.grant_id; }, e);
}

Result<std::string> journal_dir(const std::string& undo_root, std::string_view task) {
  return confine::task_dir(undo_root, task);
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
    if (const Json* before = f.get("before"); before && !before->is_null()) {
      e.before = read_sig(*before);
      if (!e.before) return std::nullopt;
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
          if (v.before) j["before"] = write_sig(*v.before);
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
  if (!take(f, "task_id", out.task_id, read_string) || !take(f, "grant_id", out.grant_id, read_string) || !entries ||
      !entries->is_array() || !take(f, "snapshot_bytes", out.snapshot_bytes, read_u64) || !f.get("undone") ||
      !f.get("undone")->is_boolean() || !take(f, "updated_ms", out.updated_ms, read_u64)) {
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

// ---- journal.json and journal.log ----------------------------------------------------------------
//
// Rewriting and flushing the whole journal for every change would make each change of a task
// cost more than the one before. A change that only adds an entry appends one line to
// journal.log beside journal.json instead:
//
//   {"at":<index of the entry>,"entry":{...},"snapshot_bytes":N,"updated_ms":T}\n
//
// and the log is folded into journal.json (written whole, as before) once it holds as many
// lines as journal.json holds entries, so the cost of a change stays the same on average however
// long the task. Readers take journal.json and apply the log's lines in order:
// - a line whose index journal.json already covers was folded in before a crash could empty
//   the log: it is passed over;
// - a last line without its newline is an append that never finished (its change was never
//   made, as the change waits for the line's flush): it is passed over, and cut off by the next
//   append;
// - any other line that does not fit is a journal that cannot be read.
// journal.json is always written before the log loses lines; a journal.json written with fewer
// entries than the log holds (a change taken back) first has those lines cut from the log, so a
// stale line can never be applied to a journal it does not belong to.

namespace {

constexpr std::size_t kMinLogLines = 64;

struct FileId {
  std::uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const struct stat& st) {
  return FileId{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
      static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
}

// A task's journal as last read or written by this process, so that a change to a long task
// reads only the log's new lines rather than the whole journal again. Trusted only while
// journal.json is the very file it was read from and the log has only grown.
struct Stored {
  FileId json;
  std::size_t json_entries = 0;
  std::uint64_t log_ino = 0;   // 0 while there is no log
  std::uint64_t log_size = 0;  // the bytes of whole lines read
  // The index of each line's entry and the offset where the line starts.
  std::vector<std::pair<std::size_t, std::uint64_t>> lines;
  Journal journal;  // journal.json with the log applied
};

std::mutex g_stored_lock;
std::map<std::string, Stored> g_stored;  // by folder
constexpr std::size_t kStoredTasks = 16;

std::string log_path(const std::string& dir) { return dir + "/journal.log"; }
std::string json_path(const std::string& dir) { return dir + "/journal.json"; }

// Applies one whole line of the log; false when it does not fit.
bool apply_line(Journal& journal, std::string_view line, std::size_t& at) {
  auto doc = jsonx::parse_record(line);
  if (!doc || !doc->is_object()) return false;
  Fields f{*doc};
  std::uint64_t index = 0, bytes = 0, updated = 0;
  if (!take(f, "at", index, read_u64) || !take(f, "snapshot_bytes", bytes, read_u64) ||
      !take(f, "updated_ms", updated, read_u64) || !f.get("entry")) {
    return false;
  }
  at = static_cast<std::size_t>(index);
  if (index < journal.entries.size()) return true;
  if (index != journal.entries.size()) return false;
  auto entry = read_entry(*f.get("entry"));
  if (!entry) return false;
  journal.entries.push_back(std::move(*entry));
  journal.snapshot_bytes = bytes;
  journal.updated_ms = updated;
  journal.undone = false;
  return true;
}

// Reads the log from where `s` stopped. nullopt when a line does not fit.
std::expected<bool, int> read_log_tail(const std::string& dir, Stored& s) {
  auto opened = sys::open(log_path(dir), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) {
    if (opened.error() != ENOENT) return std::unexpected(opened.error());
    // A log that went away while lines were read from it: read everything again.
    return s.log_ino == 0;
  }
  const sys::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (s.log_ino != 0 &&
      (s.log_ino != static_cast<std::uint64_t>(st.st_ino) || static_cast<std::uint64_t>(st.st_size) < s.log_size)) {
    return false;
  }
  if (s.log_ino == 0 && s.log_size != 0) return false;
  s.log_ino = static_cast<std::uint64_t>(st.st_ino);
  if (static_cast<std::uint64_t>(st.st_size) == s.log_size) return true;
  std::string tail(static_cast<std::size_t>(st.st_size) - s.log_size, '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd.get(), tail.data() + got, tail.size() - got, static_cast<off_t>(s.log_size + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = tail.find('\n', pos);
    if (nl == std::string::npos) break;  // an unfinished last line
    std::size_t at = 0;
    if (!apply_line(s.journal, std::string_view(tail).substr(pos, nl - pos), at)) return std::unexpected(EBADMSG);
    s.lines.emplace_back(at, s.log_size + pos);
    pos = nl + 1;
  }
  s.log_size += pos;
  return true;
}

// The task's stored journal, brought up to date (g_stored_lock held). None when the task has no
// journal.json (a log without it is left from a journal taken back, and means nothing).
Result<Stored*> load(const std::string& dir) {
  auto stored = sys::lstat(json_path(dir));
  if (!stored) {
    const int err = stored.error();
    g_stored.erase(dir);
    if (err == ENOENT) return static_cast<Stored*>(nullptr);
    return fail_io(err);
  }
  const struct stat st = *stored;
  const FileId id = *file_id(st);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = g_stored.find(dir);
    if (attempt == 1 || it == g_stored.end() || it->second.json != id) {
      auto bytes = store::read_all(json_path(dir));
      if (!bytes) {
        g_stored.erase(dir);
        if (bytes.error() == ENOENT) return static_cast<Stored*>(nullptr);
        return fail_io(bytes.error());
      }
      auto journal = parse_journal(*bytes);
      if (!journal) {
        g_stored.erase(dir);
        return fail("io", kJournalUnreadable);
      }
      if (g_stored.size() >= kStoredTasks && it == g_stored.end()) g_stored.erase(g_stored.begin());
      Stored fresh;
      fresh.json = id;
      fresh.json_entries = journal->entries.size();
      fresh.journal = std::move(*journal);
      it = g_stored.insert_or_assign(dir, std::move(fresh)).first;
    }
    auto read = read_log_tail(dir, it->second);
    if (!read) {
      g_stored.erase(dir);
      if (read.error() == EBADMSG) return fail("io", kJournalUnreadable);
      return fail_io(read.error());
    }
    if (*read) return &it->second;
  }
  g_stored.erase(dir);
  return fail("io", kJournalUnreadable);
}

std::expected<void, int> pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> datasync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

// Cuts the log to `size` bytes and flushes it; a missing log is already empty.
std::expected<void, int> cut_log(const std::string& dir, std::uint64_t size) {
  auto opened = sys::open(log_path(dir), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) {
    if (opened.error() == ENOENT) return {};
    return std::unexpected(opened.error());
  }
  const sys::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (static_cast<std::uint64_t>(st.st_size) <= size) return {};
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return std::unexpected(errno);
  return datasync(fd.get());
}

// Appends the journal's last entry to the log (g_stored_lock held, `s` up to date).
Result<void> append_entry(const std::string& dir, Stored& s, const Journal& journal) {
  Json line = Json::object();
  line["at"] = journal.entries.size() - 1;
  line["entry"] = write_entry(journal.entries.back());
  line["snapshot_bytes"] = journal.snapshot_bytes;
  line["updated_ms"] = journal.updated_ms;
  const std::string text = jsonx::dump(line) + "\n";

  // A whole journal left half written by a crash is of no use: journal.json was not replaced.
  if (sys::unlink(json_path(dir) + ".tmp")) {
    TV_CHECK(as_result(sys::sync_folder(dir)));
  }

  const std::string path = log_path(dir);
  bool created = false;
  auto opened = sys::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened && opened.error() == ENOENT) {
    opened = sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    created = opened.has_value();
  }
  TV_TRY(fd, as_result(std::move(opened)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_io(errno);
  if (!S_ISREG(st.st_mode) || (s.log_ino != 0 && s.log_ino != static_cast<std::uint64_t>(st.st_ino))) {
    return fail("io", kJournalUnreadable);
  }
  // An unfinished line left by a crash goes before this one is written after it.
  if (static_cast<std::uint64_t>(st.st_size) != s.log_size &&
      ::ftruncate(fd.get(), static_cast<off_t>(s.log_size)) != 0) {
    return fail_io(errno);
  }
  auto written = pwrite_all(fd.get(), text, s.log_size);
  // The line's data and the log's new size are all a reader needs; the log's own name, when it
  // was just made, needs its folder flushed too.
  if (written) written = datasync(fd.get());
  if (written && created) written = sys::sync_folder(dir);
  if (!written) {
    (void)::ftruncate(fd.get(), static_cast<off_t>(s.log_size));
    return fail_io(written.error());
  }
  s.log_ino = static_cast<std::uint64_t>(st.st_ino);
  s.lines.emplace_back(journal.entries.size() - 1, s.log_size);
  s.log_size += text.size();
  s.journal.entries.push_back(journal.entries.back());
  s.journal.snapshot_bytes = journal.snapshot_bytes;
  s.journal.updated_ms = journal.updated_ms;
  s.journal.undone = false;
  return {};
}

// Writes the whole journal to journal.json and empties the log (g_stored_lock held; `s` the
// stored journal up to date, or null when there is none).
Result<void> write_whole(const std::string& dir, Stored* s, const Journal& journal) {
  // Lines for entries the new journal.json will not have must go first: applied to it later,
  // they would bring back a change that was taken back.
  std::uint64_t keep = 0;
  if (s) {
    keep = s->log_size;
    for (const auto& [at, offset] : s->lines) {
      if (at >= journal.entries.size()) {
        keep = offset;
        break;
      }
    }
  }
  if (auto cut = cut_log(dir, keep); !cut) {
    g_stored.erase(dir);
    return fail_io(cut.error());
  }
  if (auto w = store::write_atomic(json_path(dir), journal_to_json(journal)); !w) {
    g_stored.erase(dir);
    return w;
  }
  // journal.json now holds every line of the log; a crash before the log is emptied leaves lines
  // that readers pass over.
  auto cut = cut_log(dir, 0);
  auto st = cut ? sys::lstat(json_path(dir)) : std::unexpected(cut.error());
  if (!st) {
    g_stored.erase(dir);
    return {};
  }
  if (g_stored.size() >= kStoredTasks && !g_stored.contains(dir)) g_stored.erase(g_stored.begin());
  Stored& fresh = g_stored[dir];
  fresh = Stored{};
  fresh.json = *file_id(*st);
  fresh.json_entries = journal.entries.size();
  fresh.journal = journal;
  if (auto ls = sys::lstat(log_path(dir))) fresh.log_ino = static_cast<std::uint64_t>(ls->st_ino);
  return {};
}

Result<void> store_journal(const std::string& dir, const Journal& journal) {
  std::lock_guard lock(g_stored_lock);
  auto s = load(dir);
  Stored* stored = s ? *s : nullptr;
  const bool one_more = stored && !journal.undone && stored->journal.task_id == journal.task_id &&
                        stored->journal.grant_id == journal.grant_id &&
                        stored->journal.entries.size() + 1 == journal.entries.size() &&
                        stored->lines.size() < std::max(kMinLogLines, stored->json_entries);
  if (one_more) return append_entry(dir, *stored, journal);
  return write_whole(dir, stored, journal);
}

}  // namespace

Result<std::optional<Journal>> read_journal(const std::string& undo_root, std::string_view task) {
  TV_TRY(dir, journal_dir(undo_root, task));
  std::lock_guard lock(g_stored_lock);
  TV_TRY(stored, load(dir));
  if (!stored) return std::optional<Journal>{};
  return std::optional<Journal>((stored)->journal);
}

// Defined with the write seam (write.cpp).
int write_fault(WriteStep step);

Result<void> write_journal(const std::string& undo_root, Journal& journal) {
  TV_TRY(dir, journal_dir(undo_root, journal.task_id));
  TV_CHECK(as_result(sys::mkdirs(dir, 0777)));
  journal.updated_ms = now_ms();
  if (int err = write_fault(WriteStep::journal)) return fail_io(err);
  return store_journal(dir, journal);
}

JournalMark mark_journal(const std::string& undo_root, const Journal& journal) {
  JournalMark m{false, journal.entries.size(), journal.snapshot_bytes, journal.undone, journal.updated_ms};
  if (auto dir = journal_dir(undo_root, journal.task_id)) m.stored = sys::lstat(json_path(*dir)).has_value();
  return m;
}

Result<void> rewind_journal(const std::string& undo_root, Journal& journal, const JournalMark& mark) {
  if (journal.entries.size() > mark.entries) journal.entries.resize(mark.entries);
  journal.snapshot_bytes = mark.snapshot_bytes;
  journal.undone = mark.undone;
  journal.updated_ms = mark.updated_ms;
  TV_TRY(dir, journal_dir(undo_root, journal.task_id));
  if (!mark.stored) {
    std::lock_guard lock(g_stored_lock);
    g_stored.erase(dir);
    // The log first: without journal.json it means nothing, but the next journal.json would
    // take its lines.
    for (const std::string& gone : {log_path(dir), json_path(dir)}) {
      if (auto removed = sys::unlink(gone); !removed && removed.error() != ENOENT) return fail_io(removed.error());
    }
    TV_CHECK(as_result(sys::sync_folder(dir)));
    return {};
  }
  std::lock_guard lock(g_stored_lock);
  auto s = load(dir);
  return write_whole(dir, s ? *s : nullptr, journal);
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

namespace {

// Whether some process holds the file open for writing (a writable mapping counts): the kernel
// refuses a read lease then. Files whose lease cannot be asked for (not ours, a file system
// without leases) count as written. The lease is given back at once; should someone open the
// file meanwhile, the kernel tells us with SIGURG, which is ignored, rather than with SIGIO,
// which would end the program.
bool may_be_written(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return true;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return true;
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  return false;
}

// Keeps the old file under the snapshot's name as a second hard link, when that keeps the same
// guarantees as a copy: the file is about to be replaced, so afterwards the snapshot is its only
// name and its content is what the copy would have held, without writing it again. Only a file
// with no other name (nothing else could change it afterwards) that no one holds open for
// writing, on the same file system as the undo folder (else EXDEV, and the copy is made). Undo
// checks the size and time a kept file had, so a change through a descriptor opened before the
// replace still leaves the snapshot refused rather than restored. Answers whether it was linked.
bool link_original(OpenedFile& file, const std::string& path) {
  if (file.st.st_nlink != 1 || may_be_written(file.fd.get())) return false;
  char from[40];
  std::snprintf(from, sizeof from, "/proc/self/fd/%d", file.fd.get());
  if (!sys::linkat(AT_FDCWD, from, AT_FDCWD, path, AT_SYMLINK_FOLLOW)) return false;
  struct stat now {};
  if (::fstat(file.fd.get(), &now) != 0 || now.st_nlink != 2 || now.st_size != file.st.st_size ||
      now.st_mtim.tv_sec != file.st.st_mtim.tv_sec || now.st_mtim.tv_nsec != file.st.st_mtim.tv_nsec) {
    (void)sys::unlink(path);
    return false;
  }
  file.st = now;
  return true;
}

}  // namespace

Result<std::optional<KeptCopy>> keep_original(const std::string& undo_root, Journal& journal,
                                              const GrantedFolder& folder, const std::string& abs, bool may_link) {
  // open_regular reads the size and type from the open descriptor.
  TV_TRY(file, open_regular(folder, abs));
  if (!S_ISREG(file.st.st_mode)) return std::optional<KeptCopy>{};
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  if (size > kSnapshotFileLimit) return std::optional<KeptCopy>{};
  if (journal.snapshot_bytes > kSnapshotBudget || size > kSnapshotBudget - journal.snapshot_bytes) {
    return std::optional<KeptCopy>{};
  }

  const std::string key = unique_token(text::decode_lossy(abs));
  TV_TRY(path, snapshot_path(undo_root, journal.task_id, key));
  KeptCopy kept;
  kept.folder = path.substr(0, path.rfind('/'));
  TV_CHECK(as_result(sys::mkdirs(kept.folder, 0777)));

  if (may_link && link_original(file, path)) {
    kept.linked = true;
    kept.exact = true;
    kept.snapshot = Snapshot{key, static_cast<std::uint64_t>(file.st.st_size)};
    kept.before = *sig_from_stat(file.st);
    kept.file = std::move(file.fd);
    journal.snapshot_bytes += kept.snapshot.bytes;
    return std::optional<KeptCopy>(std::move(kept));
  }

  TV_TRY(bytes,
         confine::read_limited(file.fd.get(), std::min(kSnapshotFileLimit, kSnapshotBudget - journal.snapshot_bytes)));
  TV_TRY(out, as_result(sys::open(path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666)));
  if (auto written = sys::write_all(out.get(), bytes); !written) {
    out.reset();
    (void)sys::unlink(path);
    return fail_io(written.error());
  }
  // The copy keeps the file's modification time, which undo gives back with the content, so
  // that an older change of the same file still recognises it afterwards.
  const struct timespec times[2] = {{0, UTIME_OMIT}, file.st.st_mtim};
  (void)::futimens(out.get(), times);
  struct stat st {};
  kept.exact = ::fstat(out.get(), &st) == 0 && st.st_mtim.tv_sec == file.st.st_mtim.tv_sec &&
               st.st_mtim.tv_nsec == file.st.st_mtim.tv_nsec && static_cast<std::size_t>(st.st_size) == bytes.size();
  kept.before = *sig_from_stat(file.st);
  kept.before.size = bytes.size();
  kept.snapshot = Snapshot{key, bytes.size()};
  kept.file = std::move(out);
  journal.snapshot_bytes += bytes.size();
  return std::optional<KeptCopy>(std::move(kept));
}

void flush_kept(const KeptCopy& kept, sys::Together& flushes) {
  // The snapshot is the only copy of the old content once the file is replaced: it must be on
  // the disk, with its name, before that happens.
  flushes.start([&kept] { return sys::fsync_fd(kept.file.get()); });
  flushes.start([&kept] { return sys::sync_folder(kept.folder); });
}

Result<std::optional<Snapshot>> snapshot_original(const std::string& undo_root, Journal& journal,
                                                  const GrantedFolder& folder, const std::string& abs) {
  const std::uint64_t budget_before = journal.snapshot_bytes;
  TV_TRY(kept, keep_original(undo_root, journal, folder, abs, /* may_link= */ false));
  if (!kept) return std::optional<Snapshot>{};
  sys::Together flushes;
  flush_kept(*kept, flushes);
  if (auto flushed = flushes.wait(); !flushed) {
    journal.snapshot_bytes = budget_before;
    if (auto path = snapshot_path(undo_root, journal.task_id, kept->snapshot.key)) (void)sys::unlink(*path);
    return fail_io(flushed.error());
  }
  return std::optional<Snapshot>(kept->snapshot);
}

}  // namespace fsops
