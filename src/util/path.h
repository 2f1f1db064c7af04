// Paths as text: joining a name to a folder and finding a parent, without touching the file
// system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fspath {

// `dir` + "/" + `name`, with no doubled slash when `dir` already ends in one.
std::string join(std::string_view dir, std::string_view name);

// Everything before the last slash: "." when there is none, "/" for a name at the root.
std::string parent_of(std::string_view path);

// The parent folder of an absolute path, trailing slashes aside; none for "/", "" or a path
// without a slash.
std::optional<std::string> parent_folder(std::string_view path);

}  // namespace fspath
