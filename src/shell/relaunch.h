// Starting the app again in place of this process: the program to start and the exec itself.
//
// An installed copy runs from a program folder of its own, <root>/versions/<version>/bin/talvenmir,
// with <root>/current a relative link to the running version; the desktop entry starts
// <root>/current/bin/talvenmir, so a restart after an update starts the new version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::relaunch {

// Where `exe`, a real path, stands when it is <root>/versions/<dir>/bin/talvenmir.
struct LayoutPlace {
  std::string root;
  std::string version_dir;  // <dir>
};
std::optional<LayoutPlace> layout_place_of(std::string_view exe);
// The same for this process's program file.
std::optional<LayoutPlace> layout_place();
// <root> when `exe`, a real path, is <root>/versions/<dir>/bin/talvenmir; none otherwise.
std::optional<std::string> layout_root_of(std::string_view exe);
// The same for this process's program file.
std::optional<std::string> layout_root();
// <root>/current/bin/talvenmir in the layout; otherwise this process's own program file.
std::string program_path();

// Replaces this process by `program`, started with its own path as the only argument: signals
// unblocked, every descriptor above standard error closed on exec. Returns only when the exec
// failed, with the errno; the signal mask is then as it was.
int exec_program(const std::string& program);

}  // namespace shell::relaunch
