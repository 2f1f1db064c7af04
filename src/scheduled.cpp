#include "scheduled.h"

#include <cerrno>

#include "util/json.h"
#include "util/store.h"
#include "util/sys.h"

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
  if (auto made = sys::mkdirs(app_data_dir, 0777); !made) return fail_io(made.error());
  return store::write_atomic(schedules_path(app_data_dir), schedules_json(schedules));
}

}  // namespace scheduled
