// The clock, tokens and name rules the file operations share. They sit below the confinement
// layer, which uses them too, and include nothing of the bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fsops {

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch. Read through the clock
// set below, the system's unless a test put its own in place.
std::uint64_t now_ms();
// The system's wall clock, as above.
std::uint64_t system_now_ms();
using WallClock = std::uint64_t (*)();
// Puts `clock` in place of the one now_ms reads (nullptr: the system's); answers the one it
// replaced. A seam for tests, which set it before the code under test runs.
WallClock set_clock(WallClock clock);

// 32 lower-case hex characters that differ on every call (SHA-256 over the name, the time, the
// process id, a process-wide counter and a stack address).
std::string unique_token(std::string_view name);

// True for system clutter that listings leave out (.DS_Store, Thumbs.db, desktop.ini,
// .localized), in any letter case.
bool is_ignored_name(std::string_view name);

// The folder and last name of an absolute path; none for "/" or a path without a folder.
struct Split {
  std::string dir;
  std::string name;
};
std::optional<Split> split_path(const std::string& path);

}  // namespace fsops
