#include "scheduled.h"

#include <cerrno>

#include <algorithm>

#include "confine.h"
#include "util/json.h"
#include "util/store.h"
#include "util/sys.h"

using confine::Bridge;

namespace scheduled {

std::string schedules_path(const std::string& app_data_dir) { return app_data_dir + "/schedules.json"; }

Result<Schedules> parse_schedules(std::string_view text) {
  auto doc = jsonx::parse_map(text);
  if (!doc || !doc->is_object()) return fail("invalid_schedule", kInvalidSchedule);
  Schedules out;
  for (auto& [key, value] : doc->items()) {
    if (!value.is_array()) return fail("invalid_schedule", kInvalidSchedule);
    std::vector<std::string> ids;
    ids.reserve(value.size());
    for (const auto& id : value) {
      if (!id.is_string()) return fail("invalid_schedule", kInvalidSchedule);
      ids.push_back(id.get<std::string>());
    }
    out[key] = std::move(ids);
  }
  return out;
}

std::string schedules_json(const Schedules& schedules) {
  jsonx::Json j = jsonx::Json::object();
  for (const auto& [key, ids] : schedules) {
    jsonx::Json list = jsonx::Json::array();
    for (const auto& id : ids) list.push_back(id);
    j[key] = std::move(list);
  }
  return jsonx::dump_pretty(j);
}

Result<Schedules> read_schedules(const std::string& app_data_dir) {
  auto bytes = store::read_all(schedules_path(app_data_dir));
  if (!bytes) {
    if (bytes.error() == ENOENT) return Schedules{};
    return fail_io(bytes.error());
  }
  return parse_schedules(*bytes);
}

Result<void> write_schedules(const std::string& app_data_dir, const Schedules& schedules) {
  TV_CHECK(as_result(sys::mkdirs(app_data_dir, 0777)));
  return store::write_atomic(schedules_path(app_data_dir), schedules_json(schedules));
}

// ---- the folders of a schedule ----------------------------------------------------------------

bool is_schedule_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Result<void> schedule_bind(const Bridge& bridge, std::string_view schedule_id,
                           const std::vector<std::string>& grant_ids) {
  if (!is_schedule_id(schedule_id) || grant_ids.empty() || grant_ids.size() > kMaxScheduleFolders) {
    return fail("invalid_schedule", kInvalidSchedule);
  }
  // Grants are resolved before the lock is taken: nobody holding SCHEDULES_LOCK waits for the
  // grants lock.
  for (auto it = grant_ids.begin(); it != grant_ids.end(); ++it) {
    if (std::find(grant_ids.begin(), it, *it) != it) return fail("invalid_schedule", kInvalidSchedule);
    TV_CHECK(confine::resolve_grant(bridge, *it));
  }
  const std::string app_data = bridge.app_data_dir();
  std::lock_guard lock(SCHEDULES_LOCK);
  TV_TRY(schedules, read_schedules(app_data));
  (schedules)[std::string(schedule_id)] = grant_ids;
  return write_schedules(app_data, schedules);
}

bool schedule_check(const Bridge& bridge, std::string_view schedule_id, const std::vector<std::string>& grant_ids) {
  if (!is_schedule_id(schedule_id) || grant_ids.empty() || grant_ids.size() > kMaxScheduleFolders) return false;
  std::vector<std::string> stored;
  {
    std::lock_guard lock(SCHEDULES_LOCK);
    auto schedules = read_schedules(bridge.app_data_dir());
    if (!schedules) return false;
    auto it = schedules->find(std::string(schedule_id));
    if (it == schedules->end()) return false;
    stored = std::move(it->second);
  }
  for (const auto& id : grant_ids) {
    if (std::find(stored.begin(), stored.end(), id) == stored.end()) return false;
    if (!confine::resolve_grant(bridge, id)) return false;
  }
  return true;
}

Result<void> schedule_forget(const Bridge& bridge, std::string_view schedule_id) {
  if (!is_schedule_id(schedule_id)) return fail("invalid_schedule", kInvalidSchedule);
  const std::string app_data = bridge.app_data_dir();
  std::lock_guard lock(SCHEDULES_LOCK);
  TV_TRY(schedules, read_schedules(app_data));
  schedules.erase(std::string(schedule_id));
  return write_schedules(app_data, schedules);
}

}  // namespace scheduled
