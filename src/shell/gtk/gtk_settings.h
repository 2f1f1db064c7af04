// The desktop's accessibility: its settings panel, opened through the desktop's own launcher, and
// the accessibility bus's switch that turns assistive technology support on.
#pragma once

#include <optional>

namespace shell::gtk {

// Launches the first installed accessibility settings panel (GNOME, then KDE) as the desktop
// would from its menu, never through a shell. False when none is installed or it did not start.
// Main thread.
bool open_accessibility_settings();

// Whether the accessibility bus of this login session answers and says accessibility is on;
// none when it does not answer. Any thread.
std::optional<bool> accessibility_enabled();
// Asks the accessibility bus to turn accessibility on; true only when it then answers that it is.
bool enable_accessibility();

}  // namespace shell::gtk
