// A connection of this back-end to the X server, closed when its owner lets it go. Errors on it
// (a window that vanished between a listing and the next request) are expected: they are
// recorded on the connection they belong to, never on another one, and errors on connections
// that are not ours (the toolkit's, in the windowed app) go to whoever handled them before.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <X11/Xlib.h>

namespace computer::x11 {

// The process's X error handler, installed by the first connection opened.
int record_x_error(::Display* dpy, XErrorEvent* e);

class Connection {
 public:
  // None when the display does not answer (or the name holds a NUL). Empty name: $DISPLAY.
  static std::unique_ptr<Connection> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* get() const { return dpy_; }

  // The error code of the requests `body` makes on this connection (0: none). The caller keeps
  // other threads off the connection meanwhile, so their errors do not count as the body's.
  template <class Body>
  int errors_of(Body&& body) {
    error_.store(0);
    body();
    XSync(dpy_, False);
    return error_.load();
  }

 private:
  explicit Connection(::Display* dpy) : dpy_(dpy) {}
  friend int record_x_error(::Display*, XErrorEvent*);

  ::Display* dpy_;
  std::atomic<int> error_{0};
};

}  // namespace computer::x11
