// The desktop's accessibility settings, opened through the desktop's own launcher.
#pragma once

namespace shell::gtk {

// Launches the first installed accessibility settings panel (GNOME, then KDE) as the desktop
// would from its menu, never through a shell. False when none is installed or it did not start.
// Main thread.
bool open_accessibility_settings();

}  // namespace shell::gtk
