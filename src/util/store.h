// The one writer of the program's own JSON files (grants.json, roots.json, journal.json,
// schedules.json, computer.json, device.json): the whole text goes to the sibling
// "<name>.tmp" (opened without following a link there), is flushed to the disk, then renamed
// over the file, and the folder is flushed, so a crash leaves either the old file or the new one
// and a write that succeeded stays.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "errors.h"

namespace store {

// Writes `bytes` to `path` through "<path>.tmp" and a rename. The folder must exist. New files
// get `mode` before the process's file-creation mask. Errors map through BridgeError::from_io.
[[nodiscard]] Result<void> write_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// Reads a whole file. ENOENT and every other failure come back as the errno value.
std::expected<std::string, int> read_all(const std::string& path);

}  // namespace store
