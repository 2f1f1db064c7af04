// Editing, copying and moving files, and renames that never replace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "confine/bridge.h"
#include "errors.h"
#include "fsops/messages.h"
#include "fsops/write.h"

namespace fsops {

inline constexpr std::uint64_t kMaxEditBytes = 26'214'400;  // 25 MiB, inclusive
inline constexpr std::uint64_t kMaxCopyBytes = 67'108'864;  // 64 MiB, inclusive

// The bodies of edit_text, copy_file, move_file and trash; each holds the change lock for its
// whole run and records one journal entry on success.
[[nodiscard]] Result<WriteResult> edit_text(confine::Bridge& bridge, std::string_view grant_id, std::string_view task,
                                            std::string_view path, std::string_view old_text,
                                            std::string_view new_text);
[[nodiscard]] Result<WriteResult> copy_file(confine::Bridge& bridge, std::string_view task, std::string_view from_grant,
                                            std::string_view from, std::string_view to_grant, std::string_view to);
[[nodiscard]] Result<void> move_file(confine::Bridge& bridge, std::string_view grant_id, std::string_view task,
                                     std::string_view from, std::string_view to,
                                     const std::optional<std::string>& to_grant);
[[nodiscard]] Result<void> trash(confine::Bridge& bridge, std::string_view grant_id, std::string_view task,
                                 std::string_view path);

// Renames `from_name` in the folder `from_dir` to `to_name` in the folder `to_dir`, never over
// anything that is there (EEXIST then). The file system makes that promise where it can
// (RENAME_NOREPLACE); one that cannot gets a check that the name is free just before a plain
// rename. The errno value on failure.
std::expected<void, int> rename_noreplace(int from_dir, const std::string& from_name, int to_dir,
                                          const std::string& to_name);
// Flushes both folders of a rename to the disk (once when they are the same folder). The errno
// value on failure.
std::expected<void, int> sync_renamed(int from_dir, int to_dir);

}  // namespace fsops
