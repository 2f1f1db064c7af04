// The folders of scheduled tasks, kept in schedules.json in the app data folder.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "confine/locks.h"
#include "errors.h"

namespace confine {
class Bridge;
}  // namespace confine

namespace scheduled {

// Schedule id -> the grant ids of its folders, in the order they were given.
using Schedules = std::map<std::string, std::vector<std::string>>;

// Held by the caller around every read-modify-write of schedules.json. Last in the lock order:
// nobody takes another lock while holding it.
inline locking::RankedMutex SCHEDULES_LOCK{confine::BridgeLock::Schedules};

inline constexpr const char* kInvalidSchedule = "The schedule's folders could not be saved on this computer.";

// The path of schedules.json in the app data folder.
std::string schedules_path(const std::string& app_data_dir);

// Decodes the text of schedules.json: an object of string lists; a repeated key keeps the later
// list. Anything else is "invalid_schedule".
[[nodiscard]] Result<Schedules> parse_schedules(std::string_view text);
// The pretty text: two-space indent, no final newline, "{}" and "[]" when empty.
std::string schedules_json(const Schedules& schedules);

// The whole file; a missing file is an empty map.
[[nodiscard]] Result<Schedules> read_schedules(const std::string& app_data_dir);
// Replaces the file as a whole through schedules.json.tmp and a rename (flushed first).
[[nodiscard]] Result<void> write_schedules(const std::string& app_data_dir, const Schedules& schedules);

// ---- the folders of a schedule ----------------------------------------------------------------

// A schedule has one to five folders.
inline constexpr std::size_t kMaxScheduleFolders = 5;

// The text form of a UUID in either letter case: 36 bytes, "-" at 8, 13, 18 and 23, hex digits
// elsewhere. Ids are kept byte for byte, so two spellings are two schedules.
bool is_schedule_id(std::string_view text);

// Records the schedule's folders (1 to 5 distinct grants that resolve), replacing its list.
[[nodiscard]] Result<void> schedule_bind(const confine::Bridge& bridge, std::string_view schedule_id,
                                         const std::vector<std::string>& grant_ids);
// True when the schedule is recorded with every given grant and each of them resolves; false for
// anything else, errors included.
bool schedule_check(const confine::Bridge& bridge, std::string_view schedule_id,
                    const std::vector<std::string>& grant_ids);
// Forgets the schedule (nothing to forget is no error); the file is written either way.
[[nodiscard]] Result<void> schedule_forget(const confine::Bridge& bridge, std::string_view schedule_id);

}  // namespace scheduled
