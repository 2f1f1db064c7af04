#include "computer/x11/connection.h"

#include <atomic>
#include <mutex>
#include <set>

#include "util/sys.h"

namespace computer::x11 {
namespace {

std::mutex g_mu;
std::set<::Display*> g_ours;
XErrorHandler g_previous = nullptr;
std::atomic<int> g_last{0};

int on_x_error(::Display* dpy, XErrorEvent* e) {
  {
    std::lock_guard lock(g_mu);
    if (!g_ours.contains(dpy)) return g_previous ? g_previous(dpy, e) : 0;
  }
  g_last.store(e->error_code);
  return 0;
}

}  // namespace

::Display* open_connection(const std::string& name) {
  if (sys::has_nul(name)) return nullptr;
  // Every connection is used from several threads (libX11 does this itself from 1.8 on).
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  std::lock_guard lock(g_mu);
  g_ours.insert(dpy);
  XErrorHandler prev = XSetErrorHandler(on_x_error);
  if (prev != on_x_error) g_previous = prev;
  return dpy;
}

void close_connection(::Display* dpy) {
  if (!dpy) return;
  XCloseDisplay(dpy);
  std::lock_guard lock(g_mu);
  g_ours.erase(dpy);
}

int last_x_error() { return g_last.load(); }
void clear_x_error() { g_last.store(0); }

}  // namespace computer::x11
