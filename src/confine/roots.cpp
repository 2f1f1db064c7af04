// Task roots: the granted folders a chat task may use, with their labels and rights, stored in
// tasks/<task id>/roots.json.
#include <algorithm>
#include <cerrno>

#include "confine.h"
#include "util/json.h"
#include "util/store.h"
#include "util/text.h"

namespace confine {
namespace {

using jsonx::Json;

std::string sibling_of(const std::string& dir, std::string_view name) {
  std::size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  const std::size_t slash = dir.rfind('/', end == 0 ? 0 : end - 1);
  // The root keeps its one slash: dir.substr(0, 1) is "/".
  std::string parent = slash == std::string::npos ? std::string(".") : dir.substr(0, slash == 0 ? 1 : slash);
  if (parent.back() != '/') parent.push_back('/');
  parent.append(name);
  return parent;
}

std::optional<AccessRight> right_named(std::string_view name) {
  if (name == "edit") return AccessRight::edit;
  if (name == "read_only") return AccessRight::read_only;
  return std::nullopt;
}

// The name, or an object whose one key names the value and holds null.
std::optional<AccessRight> read_right(const Json& j) {
  if (j.is_string()) return right_named(j.get_ref<const std::string&>());
  if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) return right_named(j.begin().key());
  return std::nullopt;
}

std::optional<BoundRoot> read_root(const Json& j) {
  const Json* grant = nullptr;
  const Json* label = nullptr;
  const Json* right = nullptr;
  if (j.is_array()) {
    if (j.size() != 3) return std::nullopt;
    grant = &j[0];
    label = &j[1];
    right = &j[2];
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == "grantId")
        grant = &v;
      else if (k == "label")
        label = &v;
      else if (k == "right")
        right = &v;
    }
  } else {
    return std::nullopt;
  }
  if (!grant || !label || !right || !grant->is_string() || !label->is_string()) return std::nullopt;
  auto r = read_right(*right);
  if (!r) return std::nullopt;
  return BoundRoot{grant->get<std::string>(), label->get<std::string>(), *r};
}

}  // namespace

std::string_view access_right_name(AccessRight right) { return right == AccessRight::edit ? "edit" : "read_only"; }

std::string tasks_dir_of(const std::string& undo_root) { return sibling_of(undo_root, "tasks"); }
std::string undo_dir_of(const std::string& tasks_dir) { return sibling_of(tasks_dir, "undo"); }

Result<std::string> task_dir(const std::string& root, std::string_view task) {
  if (!is_task_id(task)) return fail("bad_task", kBadTask);
  std::string dir = root;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  dir.append(task);
  return dir;
}

Result<std::string> roots_path(const std::string& tasks_dir, std::string_view task) {
  TV_TRY(dir, task_dir(tasks_dir, task));
  return dir + "/roots.json";
}

std::optional<std::vector<BoundRoot>> parse_roots(std::string_view text) {
  auto doc = jsonx::parse_record(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  if (doc->empty() || doc->size() > kMaxRoots) return std::nullopt;
  std::vector<BoundRoot> out;
  out.reserve(doc->size());
  for (const auto& e : *doc) {
    auto root = read_root(e);
    if (!root) return std::nullopt;
    out.push_back(std::move(*root));
  }
  return out;
}

std::string roots_to_json(const std::vector<BoundRoot>& roots) {
  Json list = Json::array();
  for (const auto& r : roots) {
    Json o = Json::object();
    o["grantId"] = r.grant_id;
    o["label"] = r.label;
    o["right"] = access_right_name(r.right);
    list.push_back(std::move(o));
  }
  return jsonx::dump(list);
}

Result<std::optional<std::vector<BoundRoot>>> read_roots(const std::string& tasks_dir, std::string_view task) {
  TV_TRY(path, roots_path(tasks_dir, task));
  auto bytes = store::read_all(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<std::vector<BoundRoot>>{};
    return fail_io(bytes.error());
  }
  auto roots = parse_roots(*bytes);
  if (!roots) return fail("invalid", kRootsUnreadable);
  return std::optional<std::vector<BoundRoot>>(std::move(*roots));
}

std::optional<std::string> clean_label(std::string_view label) {
  if (text::count_chars(label) > kMaxLabelInputChars) return std::nullopt;
  std::string out;
  out.reserve(label.size());
  bool pending_space = false;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < label.size()) {
    const char32_t c = text::next_char(label, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_format_char(c)) continue;
    if (text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      ++chars;
      pending_space = false;
    }
    text::append_utf8(out, c);
    ++chars;
  }
  if (out.empty() || chars > kMaxLabelChars || out == "." || out == "..") return std::nullopt;
  if (out.find('/') != std::string::npos || out.find('\\') != std::string::npos) return std::nullopt;
  return out;
}

bool journal_root_is_editable(const std::vector<BoundRoot>& roots, std::string_view grant_id) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const BoundRoot& r) { return r.grant_id == grant_id && r.right == AccessRight::edit; });
}

bool same_roots(const std::optional<std::vector<BoundRoot>>& stored, const std::vector<BoundRoot>& next) {
  return stored && *stored == next;
}

Result<void> bind_roots(const std::string& tasks_dir, std::string_view task, std::vector<BoundRoot> roots,
                        const Bridge& bridge) {
  TV_TRY(path, roots_path(tasks_dir, task));
  if (roots.size() > kMaxRoots) return fail("too_many_roots", kTooManyRoots);
  if (roots.empty()) return fail("invalid", kNoRoot);

  TV_TRY(stored, read_roots(tasks_dir, task));
  if (stored) {
    // Labels are compared as given: a stored root passed with other spacing is a change.
    for (const auto& s : *stored) {
      if (std::find(roots.begin(), roots.end(), s) == roots.end()) return fail("roots_changed", kRootsCannotChange);
    }
  }

  std::vector<std::string> lowered;
  std::vector<std::string> folders;
  for (auto& root : roots) {
    auto label = clean_label(root.label);
    if (!label) return fail("invalid", kBadLabel);
    root.label = std::move(*label);
    std::string lower = text::to_lower(root.label);
    if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end()) {
      return fail("duplicate_label", kDuplicateLabel);
    }
    lowered.push_back(std::move(lower));
    TV_TRY(folder, resolve_grant(bridge, root.grant_id));
    for (const auto& earlier : folders) {
      if (is_within(folder.path, earlier) || is_within(earlier, folder.path)) {
        return fail("nested_root", kNestedRoot);
      }
    }
    folders.push_back(std::move(folder.path));
  }

  // A task that changed files before it had roots keeps its journal's folder, editable.
  TV_TRY(journal_grant, bridge.journal_folder(undo_dir_of(tasks_dir), task));
  if (journal_grant && !journal_root_is_editable(roots, *journal_grant)) {
    return fail("roots_changed", kRootsAlreadySet);
  }

  std::stable_sort(roots.begin(), roots.end(),
                   [](const BoundRoot& a, const BoundRoot& b) { return a.grant_id < b.grant_id; });
  // Left untouched when nothing changed: the task sweep reads the file's time.
  if (same_roots(stored, roots)) return {};

  const std::string dir = path.substr(0, path.size() - std::string_view("/roots.json").size());
  TV_CHECK(as_result(sys::mkdirs(dir, 0777)));
  return store::write_atomic(path, roots_to_json(roots));
}

Result<void> bind_roots_task(Bridge& bridge, std::string_view task, std::vector<BoundRoot> roots) {
  std::lock_guard change(bridge.change_lock);
  return bind_roots(tasks_dir_of(bridge.undo_root), task, std::move(roots), bridge);
}

Result<TaskRoots> TaskRoots::read(const std::string& tasks_dir, std::string_view task) {
  TV_TRY(roots, read_roots(tasks_dir, task));
  return TaskRoots(std::string(task), std::move(roots));
}

Result<TaskRight> TaskRoots::right(std::string_view grant_id, TaskUse use) const {
  if (!roots_) return TaskRight(task_, GrantId(grant_id), use, false);
  for (const auto& r : *roots_) {
    if (r.grant_id != grant_id) continue;
    if (use == TaskUse::Edit && r.right == AccessRight::read_only) return fail("read_only_folder", kReadOnlyFolder);
    return TaskRight(task_, GrantId(grant_id), use, true);
  }
  return fail("not_in_task", kNotInTask);
}

Result<TaskRight> task_right(const std::string& tasks_dir, std::string_view task, std::string_view grant_id,
                             TaskUse use) {
  TV_TRY(roots, TaskRoots::read(tasks_dir, task));
  return roots.right(grant_id, use);
}

Result<void> check_task_right(const std::string& tasks_dir, std::string_view task, std::string_view grant_id,
                              TaskUse use) {
  TV_CHECK(task_right(tasks_dir, task, grant_id, use));
  return {};
}

}  // namespace confine
