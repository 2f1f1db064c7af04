// Removal of a task's data.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "confine/bridge.h"
#include "errors.h"

namespace confine {

// Removes the entry `name` of the open folder `dir_fd` with everything in it, through
// descriptors: nothing below is reached through a link, and a link (at the top or inside) is
// removed as the link. Anything but a folder or a link at the top is ENOTDIR. The errno value
// on failure (ENOENT when there is nothing there).
std::expected<void, int> remove_tree_at(int dir_fd, const std::string& name);
// The same for an absolute path; the folders above its last name may be links.
std::expected<void, int> remove_tree(const std::string& path);

// Removes undo/<task> and then tasks/<task> beside it, each with everything in it; a missing
// folder is no error. A failure on the undo folder leaves the roots as they are.
[[nodiscard]] Result<void> forget_task(const std::string& undo_root, std::string_view task);
// The body of forget_task: the same under the change lock.
[[nodiscard]] Result<void> forget_task(Bridge& bridge, std::string_view task);

}  // namespace confine
