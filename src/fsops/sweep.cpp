// The sweep of old task data, once per launch: the undo data and roots of every task untouched
// for more than 30 days are removed.
//
// The age is judged by the wall clock. A clock set far ahead at launch would make every task
// look old; what goes is only undo data and the task's record of its folders, never a file of a
// granted folder, and a task whose time lies in the future is always kept.
#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include "confine.h"
#include "fsops.h"
#include "util/path.h"
#include "util/sys_calls.h"
#include "util/walk.h"

using confine::Bridge;

namespace fsops {
namespace {

// The names in the folder that are task ids; nothing when it cannot be listed.
void collect_ids(const std::string& dir, std::set<std::string>& ids) {
  std::vector<walk::DirItem> items;
  if (walk::read_dir(dir, items)) return;
  for (auto& item : items) {
    // Task ids are ASCII: a name that is not (invalid UTF-8 included) is never one.
    if (confine::is_task_id(item.name)) ids.insert(std::move(item.name));
  }
}

// The modification time of the path, links followed; none when it cannot be read or lies before
// the epoch.
std::optional<std::uint64_t> mtime_ms(const std::string& path) {
  auto st = sys::stat(path);
  if (!st) return std::nullopt;
  return modified_ms(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
}

// When the task was last touched: its journal's last write when the journal can be read, else
// the newer time of its undo folder and its roots file.
std::optional<std::uint64_t> reference_time(const std::string& undo_root, const std::string& tasks_dir,
                                            const std::string& id) {
  if (auto journal = read_journal(undo_root, id); journal && *journal) return (*journal)->updated_ms;
  std::optional<std::uint64_t> newest = mtime_ms(fspath::join(undo_root, id));
  if (auto roots = mtime_ms(fspath::join(fspath::join(tasks_dir, id), "roots.json"));
      roots && (!newest || *roots > *newest)) {
    newest = roots;
  }
  return newest;
}

}  // namespace

void sweep_tasks_at(const std::string& undo_root, std::uint64_t now) {
  const std::string tasks_dir = confine::tasks_dir_of(undo_root);
  std::set<std::string> ids;
  collect_ids(undo_root, ids);
  collect_ids(tasks_dir, ids);
  for (const auto& id : ids) {
    const auto ref = reference_time(undo_root, tasks_dir, id);
    if (!ref) continue;
    const std::uint64_t age = now > *ref ? now - *ref : 0;
    // A failure leaves the task for the next launch.
    if (age > kTaskMaxAgeMs) (void)confine::forget_task(undo_root, id);
  }
}

void sweep_tasks(std::shared_ptr<Bridge> bridge) {
  try {
    std::lock_guard change(bridge->change_lock);
    remove_leftover_temporaries(bridge->undo_root);
    sweep_tasks_at(bridge->undo_root, now_ms());
  } catch (...) {
    // Nothing is reported: whatever is left is looked at again at the next launch.
  }
  bridge.reset();
}

}  // namespace fsops
