// The folders of scheduled tasks, kept in schedules.json in the app data folder.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"

namespace scheduled {

// Schedule id -> the grant ids of its folders, in the order they were given.
using Schedules = std::map<std::string, std::vector<std::string>>;

// Held by the caller around every read-modify-write of schedules.json. Last in the lock order:
// nobody takes another lock while holding it.
inline std::mutex SCHEDULES_LOCK;

inline constexpr const char* kInvalidSchedule = "The schedule's folders could not be saved on this computer.";

// The path of schedules.json in the app data folder.
std::string schedules_path(const std::string& app_data_dir);

// Decodes the text of schedules.json: an object of string lists; a repeated key keeps the later
// list. Anything else is "invalid_schedule".
Result<Schedules> parse_schedules(std::string_view text);
// The pretty text: two-space indent, no final newline, "{}" and "[]" when empty.
std::string schedules_json(const Schedules& schedules);

// The whole file; a missing file is an empty map.
Result<Schedules> read_schedules(const std::string& app_data_dir);
// Replaces the file as a whole through schedules.json.tmp and a rename (flushed first).
Result<void> write_schedules(const std::string& app_data_dir, const Schedules& schedules);

}  // namespace scheduled
