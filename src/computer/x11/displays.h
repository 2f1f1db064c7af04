// The displays of the X screen: XRandR's monitors (the primary first), else the whole screen.
#pragma once

#include <vector>

#include <X11/Xlib.h>

#include "computer/platform/desktop.h"

namespace computer::x11 {

std::vector<platform::Display> read_displays(::Display* dpy, bool has_randr);

}  // namespace computer::x11
