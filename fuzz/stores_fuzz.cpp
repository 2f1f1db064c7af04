// The files of the app data folder as they are read back: grants, task roots, undo journals,
// schedules, computer-use preferences and the update window's placement. Grants that read
// are written again and read the same.
#include <cstdint>
#include <string_view>

#include "computer/computer.h"
#include "confine.h"
#include "fsops.h"
#include "scheduled.h"
#include "updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto grants = confine::parse_grants(text)) {
    auto again = confine::grants_json(*grants);
    if (again && !confine::parse_grants(*again)) __builtin_trap();
  }
  (void)confine::parse_roots(text);
  (void)fsops::parse_journal(text);
  if (auto schedules = scheduled::parse_schedules(text)) (void)scheduled::schedules_json(*schedules);
  (void)computer::parse_prefs(text);
  (void)updater::parse_window_place(text);
  return 0;
}
