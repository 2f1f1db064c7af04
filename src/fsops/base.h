// The clock, tokens and file primitives the file operations share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "confine/bridge.h"
#include "confine/paths.h"
#include "errors.h"

namespace fsops {

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// 32 lower-case hex characters that differ on every call (SHA-256 over the name, the time, the
// process id, a process-wide counter and a stack address).
std::string unique_token(std::string_view name);

// Opens `abs`, which must be a regular file inside the folder, read-only without following a
// final link or blocking, and checks the descriptor against the folder.
[[nodiscard]] Result<confine::OpenedFile> open_regular(const confine::GrantedFolder& folder, const std::string& abs);

// True for system clutter that listings leave out (.DS_Store, Thumbs.db, desktop.ini,
// .localized), in any letter case.
bool is_ignored_name(std::string_view name);

}  // namespace fsops
