// Task roots.
//
// A chat task works in at most 5 granted folders, its roots, kept in
// <app data>/tasks/<task id>/roots.json. Roots are only ever added: once stored, a root is never
// dropped or changed. A task without a roots file may use any granted folder (its undo journal
// then holds it to one folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "confine/bridge.h"
#include "confine/messages.h"
#include "errors.h"

namespace confine {

// The right a task has on one of its roots.
enum class AccessRight { edit, read_only };

// One root of a task; in JSON {"grantId", "label", "right"} with right "edit" or "read_only".
struct BoundRoot {
  GrantId grant_id;
  std::string label;
  AccessRight right = AccessRight::edit;

  bool operator==(const BoundRoot&) const = default;
};

inline constexpr std::size_t kMaxRoots = 5;
inline constexpr std::size_t kMaxLabelInputChars = 1020;
inline constexpr std::size_t kMaxLabelChars = 255;

// "edit" or "read_only".
std::string_view access_right_name(AccessRight right);

// The tasks folder, the sibling "tasks" of the undo folder; and the other way round.
std::string tasks_dir_of(const std::string& undo_root);
std::string undo_dir_of(const std::string& tasks_dir);

// <root>/<task>: a task's folder in the undo or the tasks folder; bad_task when the task id is not
// one, checked on all of its bytes before any path is made of it.
[[nodiscard]] Result<std::string> task_dir(const std::string& root, std::string_view task);

// tasks/<task>/roots.json; bad_task when the task id is not one.
[[nodiscard]] Result<std::string> roots_path(const std::string& tasks_dir, std::string_view task);

// Decodes roots.json: an array of 1 to 5 roots (each an object, or an array of its three
// values), unknown keys ignored; nullopt for anything else.
std::optional<std::vector<BoundRoot>> parse_roots(std::string_view text);
// The compact form stored in roots.json, keys grantId, label, right.
std::string roots_to_json(const std::vector<BoundRoot>& roots);

// The stored roots of a task; none without a roots file. invalid "The folders for this chat
// could not be read." when the file does not decode.
[[nodiscard]] Result<std::optional<std::vector<BoundRoot>>> read_roots(const std::string& tasks_dir,
                                                                       std::string_view task);

// The label as stored, or none when it cannot be one: control and format characters dropped,
// white space collapsed to single spaces, 1 to 255 characters, not "." or "..", no "/" or "\".
std::optional<std::string> clean_label(std::string_view label);

// True when a root has that grant id with the edit right.
bool journal_root_is_editable(const std::vector<BoundRoot>& roots, std::string_view grant_id);
// True when roots are stored and equal the new list element by element.
bool same_roots(const std::optional<std::vector<BoundRoot>>& stored, const std::vector<BoundRoot>& next);

// Checks and stores a task's roots (additions only). The caller holds the change lock.
[[nodiscard]] Result<void> bind_roots(const std::string& tasks_dir, std::string_view task, std::vector<BoundRoot> roots,
                                      const Bridge& bridge);
// The body of bind_roots: bind_roots under the change lock.
[[nodiscard]] Result<void> bind_roots_task(Bridge& bridge, std::string_view task, std::vector<BoundRoot> roots);

// What an operation does in a folder of a task: reads it, or changes it (the edit right).
enum class TaskUse : std::uint8_t { Read, Edit };

// A task's right to use one granted folder, as the task's roots said when the operation began.
// Made only by TaskRoots::right: a change asks once and hands this to each step that needs it
// (roots change only under the change lock, which a change holds throughout).
class TaskRight {
 public:
  const std::string& task() const { return task_; }
  const GrantId& grant_id() const { return grant_id_; }
  TaskUse use() const { return use_; }
  // The task has roots: its one journal holds the changes in all of them.
  bool bound() const { return bound_; }

 private:
  friend class TaskRoots;
  TaskRight(std::string task, GrantId grant_id, TaskUse use, bool bound)
      : task_(std::move(task)), grant_id_(std::move(grant_id)), use_(use), bound_(bound) {}
  std::string task_;
  GrantId grant_id_;
  TaskUse use_;
  bool bound_;
};

// A task's roots read once (roots.json), to ask about one folder or several.
class TaskRoots {
 public:
  [[nodiscard]] static Result<TaskRoots> read(const std::string& tasks_dir, std::string_view task);
  // The gate of every task-bound operation: a task without roots passes; otherwise the grant must
  // be one of its roots (not_in_task), with the edit right for TaskUse::Edit (read_only_folder).
  [[nodiscard]] Result<TaskRight> right(std::string_view grant_id, TaskUse use) const;

 private:
  TaskRoots(std::string task, std::optional<std::vector<BoundRoot>> roots)
      : task_(std::move(task)), roots_(std::move(roots)) {}
  std::string task_;
  std::optional<std::vector<BoundRoot>> roots_;
};

// TaskRoots::read, then right.
[[nodiscard]] Result<TaskRight> task_right(const std::string& tasks_dir, std::string_view task,
                                           std::string_view grant_id, TaskUse use);
// task_right when only the verdict is needed.
[[nodiscard]] Result<void> check_task_right(const std::string& tasks_dir, std::string_view task,
                                            std::string_view grant_id, TaskUse use);

}  // namespace confine
