// The input watch on X11.
#pragma once

#include <memory>
#include <string>

#include "computer/platform/desktop.h"

namespace computer::x11 {

// The listen-only watch: XInput 2 raw events on a connection of its own. Events from the XTest
// devices are this program's own input, all others the user's. None when the display cannot be
// opened or has no XInput 2.2.
std::unique_ptr<platform::InputTap> open_xi2_tap(const std::string& display);

}  // namespace computer::x11
