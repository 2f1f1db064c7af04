// Folder grants: the grants held by Bridge and in grants.json, their checks on disk, and the
// bodies of folder_info, list_grants, forget_grant and grant_overlap.
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "confine.h"
#include "scheduled.h"
#include "shell/platform.h"
#include "util/json.h"
#include "util/path.h"
#include "util/store.h"
#include "util/sys_calls.h"
#include "util/text.h"

namespace confine {
namespace {

struct Status {
  std::uint64_t dev = 0, ino = 0;
  mode_t mode = 0;
};

std::optional<Status> stat_follow(const std::string& path) {
  auto st = sys::stat(path);
  if (!st) return std::nullopt;
  return Status{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino), st->st_mode};
}

std::string last_name(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return begin < end ? path.substr(begin, end - begin) : std::string();
}

std::optional<std::uint64_t> read_u64(const jsonx::Json& v) {
  auto n = jsonx::as_unsigned(v, UINT64_MAX, "u64");
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

// ---- Bridge ----------------------------------------------------------------------------------

Bridge::Bridge(std::string grants_file_path, GrantMap grants, std::string undo_root_path, JournalFolder journal,
               std::string trash)
    : grants_file(std::move(grants_file_path)),
      undo_root(std::move(undo_root_path)),
      journal_folder(journal),
      home_trash(trash.empty() ? fspath::join(fspath::parent_of(app_data_dir()), "Trash") : std::move(trash)),
      grants_(BridgeLock::Grants, std::move(grants)) {}

std::shared_ptr<Bridge> Bridge::load(const std::string& app_data_dir, JournalFolder journal, std::string home_trash) {
  std::string file = app_data_dir + "/grants.json";
  GrantMap grants = confine::load_grants(file);
  return std::make_shared<Bridge>(std::move(file), std::move(grants), app_data_dir + "/undo", journal,
                                  std::move(home_trash));
}

std::string Bridge::app_data_dir() const {
  auto slash = grants_file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return grants_file.substr(0, slash);
}

GrantMap Bridge::grants() const { return *grants_.lock(); }

std::optional<Grant> Bridge::find_grant(std::string_view id) const {
  auto lk = grants_.lock();
  auto it = lk->find(std::string(id));
  if (it == lk->end()) return std::nullopt;
  return it->second;
}

void Bridge::replace_grants(GrantMap next) { grants_.lock()->swap(next); }

Result<void> Bridge::write_copy(const GrantMap& next) const { return confine::write_grants(*this, next); }

// ---- grants.json -----------------------------------------------------------------------------

std::optional<GrantMap> parse_grants(std::string_view text) {
  auto doc = jsonx::parse_map(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  GrantMap out;
  for (const auto& [id, value] : doc->items()) {
    if (!value.is_object()) return std::nullopt;
    const auto path = value.find("path");
    const auto name = value.find("name");
    const auto dev = value.find("dev");
    const auto ino = value.find("ino");
    const auto created = value.find("created_ms");
    const auto end = value.end();
    if (path == end || name == end || dev == end || ino == end || created == end) return std::nullopt;
    if (!path->is_string() || !name->is_string()) return std::nullopt;
    auto d = read_u64(*dev), i = read_u64(*ino), c = read_u64(*created);
    if (!d || !i || !c) return std::nullopt;
    out[id] = Grant{path->get<std::string>(), name->get<std::string>(), *d, *i, *c};
  }
  return out;
}

GrantMap load_grants(const std::string& grants_file) {
  auto bytes = store::read_all(grants_file);
  if (!bytes) return {};
  auto grants = parse_grants(*bytes);
  return grants ? std::move(*grants) : GrantMap{};
}

Result<std::string> grants_json(const GrantMap& grants) {
  jsonx::Json j = jsonx::Json::object();
  for (const auto& [id, g] : grants) {
    if (!text::valid_utf8(id) || !text::valid_utf8(g.path) || !text::valid_utf8(g.name)) {
      return fail("io", kGrantsNotSaved);
    }
    jsonx::Json entry = jsonx::Json::object();
    entry["path"] = g.path;
    entry["name"] = g.name;
    entry["dev"] = g.dev;
    entry["ino"] = g.ino;
    entry["created_ms"] = g.created_ms;
    j[id] = std::move(entry);
  }
  return jsonx::dump_pretty(j);
}

Result<void> write_grants(const Bridge& bridge, const GrantMap& grants) {
  TV_TRY(text, grants_json(grants));
  TV_CHECK(as_result(sys::mkdirs(bridge.app_data_dir(), 0777)));
  return store::write_atomic(bridge.grants_file, text);
}

// ---- grants on disk --------------------------------------------------------------------------

Result<GrantedFolder> check_folder(const std::string& path,
                                   std::optional<std::pair<std::uint64_t, std::uint64_t>> dev_ino) {
  if (sys::has_nul(path)) return fail("folder_gone", kFolderGone);
  // The identity and the path are both read from one descriptor: a folder swapped for a link
  // between two lookups by path could otherwise lend its identity to another folder's path.
  auto opened = sys::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) return fail("folder_gone", kFolderGone);
  sys::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("folder_gone", kFolderGone);
  const auto dev = static_cast<std::uint64_t>(st.st_dev);
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  if (dev_ino && (dev_ino->first != dev || dev_ino->second != ino)) return fail("folder_gone", kFolderGone);
  auto where = sys::fd_path(fd.get());
  if (!where) return fail("folder_gone", kFolderGone);
  return GrantedFolder{std::move(*where), dev, ino, std::make_shared<const sys::Fd>(std::move(fd))};
}

Result<GrantedFolder> resolve_grant(const Bridge& bridge, std::string_view id) {
  if (!is_grant_id(id)) return fail("no_grant", kNoGrant);
  auto grant = bridge.find_grant(id);
  if (!grant) return fail("no_grant", kNoGrant);
  return check_folder(grant->path, std::pair{grant->dev, grant->ino});
}

bool is_within(const std::string& a, const std::string& b) {
  auto ca = sys::real_path(a);
  auto cb = sys::real_path(b);
  if (!ca || !cb) return false;
  auto target = stat_follow(*cb);
  if (!target) return false;
  std::optional<std::string> cur = std::move(*ca);
  while (cur) {
    if (auto st = stat_follow(*cur); st && st->dev == target->dev && st->ino == target->ino) return true;
    cur = fspath::parent_folder(*cur);
  }
  return false;
}

bool same_file(const std::string& a, const std::string& b) {
  auto ca = sys::real_path(a);
  auto cb = sys::real_path(b);
  if (!ca || !cb) return false;
  auto sa = stat_follow(*ca);
  auto sb = stat_follow(*cb);
  return sa && sb && sa->dev == sb->dev && sa->ino == sb->ino;
}

std::string path_hint(const std::string& path, const std::string& home) {
  // The home folder's identity is the same for every ancestor tested: look it up once.
  std::optional<Status> home_st;
  if (auto ch = sys::real_path(home)) home_st = stat_follow(*ch);
  std::vector<std::string> below;  // names under the ancestor being tested, deepest first
  std::optional<std::string> cur = path;
  while (home_st && cur) {
    auto cc = sys::real_path(*cur);
    auto st = cc ? stat_follow(*cc) : std::nullopt;
    if (st && st->dev == home_st->dev && st->ino == home_st->ino) {
      if (below.empty()) return "~";
      std::string hint = "~";
      for (auto it = below.rbegin(); it != below.rend(); ++it) hint += "/" + *it;
      return text::decode_lossy(hint);
    }
    below.push_back(last_name(*cur));
    cur = fspath::parent_folder(*cur);
  }
  return text::decode_lossy(path);
}

Result<std::string> home_dir(shell::Platform& platform) {
  auto home = platform.home_dir();
  if (!home || home->empty()) return fail("io", kNoHome);
  return std::move(*home);
}

// ---- command bodies --------------------------------------------------------------------------

FolderInfo folder_info(const Bridge& bridge, std::string_view id) {
  FolderInfo info;
  if (auto g = bridge.find_grant(id)) info.name = g->name;
  info.available = resolve_grant(bridge, id).has_value();
  return info;
}

std::vector<GrantInfo> list_grants(const Bridge& bridge, const std::string& home) {
  // The folders are checked on a copy, outside the grants lock.
  const GrantMap grants = bridge.grants();
  struct Row {
    std::string key;
    GrantInfo info;
  };
  std::vector<Row> rows;
  rows.reserve(grants.size());
  for (const auto& [id, g] : grants) {
    GrantInfo info{id, g.name, path_hint(g.path, home), check_folder(g.path, std::pair{g.dev, g.ino}).has_value()};
    rows.push_back(Row{text::to_lower(g.name), std::move(info)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
    if (x.key != y.key) return x.key < y.key;
    return x.info.grant_id < y.info.grant_id;
  });
  std::vector<GrantInfo> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.info));
  return out;
}

Result<void> forget_grant(Bridge& bridge, std::string_view id) {
  std::lock_guard change(bridge.change_lock);
  const std::string app_data = bridge.app_data_dir();
  return bridge.update_grants([&](GrantMap& copy) -> Result<void> {
    copy.erase(std::string(id));
    std::lock_guard schedules_lock(scheduled::SCHEDULES_LOCK);
    TV_TRY(schedules, scheduled::read_schedules(app_data));
    bool held = false;
    for (auto& [schedule, ids] : schedules) {
      if (std::erase(ids, id) > 0) held = true;
    }
    if (held) return scheduled::write_schedules(app_data, schedules);
    return {};
  });
}

std::optional<GrantOverlap> grant_overlap(const Bridge& bridge, std::string_view id,
                                          const std::vector<std::string>& others) {
  auto given = resolve_grant(bridge, id);
  if (!given) return std::nullopt;
  for (const auto& other_id : others) {
    auto other = resolve_grant(bridge, other_id);
    if (!other) continue;
    const bool inside = is_within(given->path, other->path);
    const bool contains = is_within(other->path, given->path);
    if (inside && contains) return GrantOverlap{other_id, "same"};
    if (inside) return GrantOverlap{other_id, "inside"};
    if (contains) return GrantOverlap{other_id, "contains"};
  }
  return std::nullopt;
}

}  // namespace confine
