#include "computer/x11/connection.h"

#include <map>
#include <mutex>

#include "util/sys.h"

namespace computer::x11 {
namespace {

// Xlib has one error handler for the whole process: it finds the connection by its Display.
std::mutex g_mu;
std::map<::Display*, Connection*> g_ours;
XErrorHandler g_previous = nullptr;

}  // namespace

int record_x_error(::Display* dpy, XErrorEvent* e) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mu);
    if (auto it = g_ours.find(dpy); it != g_ours.end()) {
      it->second->error_.store(e->error_code);
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(dpy, e) : 0;
}

std::unique_ptr<Connection> Connection::open(const std::string& name) {
  if (sys::has_nul(name)) return nullptr;
  // Every connection is used from several threads (libX11 does this itself from 1.8 on).
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  std::unique_ptr<Connection> conn(new Connection(dpy));
  std::lock_guard lock(g_mu);
  g_ours.insert_or_assign(dpy, conn.get());
  XErrorHandler prev = XSetErrorHandler(record_x_error);
  if (prev != record_x_error) g_previous = prev;
  return conn;
}

Connection::~Connection() {
  // Closing flushes what is still queued, whose errors are still this connection's; only then
  // may the address go to a connection opened after it.
  XCloseDisplay(dpy_);
  std::lock_guard lock(g_mu);
  if (auto it = g_ours.find(dpy_); it != g_ours.end() && it->second == this) g_ours.erase(it);
}

}  // namespace computer::x11
