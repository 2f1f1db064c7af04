// Connections of this back-end to the X server. Errors on them (a window that vanished between
// a listing and the next request) are expected and only recorded; errors on other connections
// (the toolkit's, in the windowed app) go to whoever handled them before.
#pragma once

#include <string>

#include <X11/Xlib.h>

namespace computer::x11 {

// None when the display does not answer (or the name holds a NUL).
::Display* open_connection(const std::string& name);
void close_connection(::Display* dpy);

// The error code of the last error on one of these connections, and clearing it.
int last_x_error();
void clear_x_error();

}  // namespace computer::x11
