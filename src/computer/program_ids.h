// The ids of another system's programs as the app lists and the blocked list carry them:
// "exe:<file>[:...]" for a program file and "pkg:<package>[_<publisher>][:<file>]" for a packaged
// app. Only the simulated desktop's scenes name apps so; an X11 desktop names them by desktop-file
// id or "x11:" and their window class, which have neither part.
#pragma once

#include <optional>
#include <string_view>

namespace computer::ids {

// The program file of an "exe:" or "pkg:" id: for "exe:" the rest up to its last ":" (all of it
// when it holds none); for "pkg:" the rest after its first ":" (none when it holds none).
std::optional<std::string_view> exe_name(std::string_view id);

// The package of a "pkg:" id: the rest before its first ":", cut before its last "_" (the
// package family's publisher suffix).
std::optional<std::string_view> package_name(std::string_view id);

}  // namespace computer::ids
