// The window list of the main connection: the top-level windows front to back with the client
// inside each frame, the process and app each belongs to, and the active window. Every call
// expects the caller to hold the main connection's lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "computer/platform/desktop.h"
#include "computer/x11/app_ids.h"
#include "computer/x11/properties.h"

namespace computer::x11 {
class GrabProbe;
class ToolkitCache;
}

namespace computer::x11 {

using platform::Pid;

// A rectangle in whole pixels of the root window.
struct IRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const IRect&) const = default;
  Rect rect() const {
    return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
  }
};

// A window's kind as its EWMH type says it, and whether that type is one that a read may still
// tell is no menu (popups.h): the plain menu one, which GTK 4 gives every pop-up, tooltips
// included; the utility one, which GTK 3 gives a list's type-ahead search box and Firefox its main
// menu.
struct TypedKind {
  platform::WindowKind kind = platform::WindowKind::Normal;
  bool plain_menu = false;
  bool utility = false;
  bool operator==(const TypedKind&) const = default;
};
// `types`: the window's _NET_WM_WINDOW_TYPE list as named, in its order (an unknown atom "other").
TypedKind kind_of(const std::vector<std::string>& types, bool override_redirect);

// One window as listed: the top-level (a frame or an override-redirect window) and its client.
struct Listed {
  Window top = 0;
  Window client = 0;
  IRect bounds{};
  bool override_redirect = false;
  bool listed = true;  // false: drawn but left out of the list (the desktop, helper windows)
  platform::WindowKind kind = platform::WindowKind::Normal;
  // A pop-up typed a plain menu that its app's accessibility read may still tell is a tooltip
  // (popups.h); a menu until one does.
  bool may_be_tooltip = false;
  // A pop-up typed a utility window that its app's read may still show holds the focused text
  // field, a search box (popups.h); a menu until one does.
  bool may_be_search = false;
  // Such a pop-up that no read told of in time (or that was not read): a menu by its word, which
  // may be none.
  bool unread = false;
  Pid pid = 0;
  std::string title;
  std::optional<double> alpha;
  std::string type;  // the first of its types this back-end knows; empty without any
  WindowClass cls;
  std::optional<AppIdentity> app;  // the app its process belongs to (none without a process)
  std::string claimed_id;          // another app its class claims to be; empty when none
};

class WindowList {
 public:
  WindowList(::Display* dpy, const Atoms& atoms, bool has_xres, Pid own, DesktopIndex desktops);
  ~WindowList();
  WindowList(const WindowList&) = delete;
  WindowList& operator=(const WindowList&) = delete;

  // Whether a listing settles what its pop-ups are: a listing that needs only the windows' places
  // and owners (a hit test, a capture, an app's window to activate) asks neither the grab nor a
  // process's toolkit.
  enum class Popups { Settled, Unsettled };
  // Every viewable top-level window, front to back; with `Popups::Settled`, pop-ups settled by
  // their type and the grab (popups.h) but by no app's read, the grab asked once. A pop-up shown
  // while a grab is held is a menu even when this program holds a button it pressed: the press may
  // have opened it (a combo box's list, which its release would choose in).
  std::vector<Listed> list(Popups popups = Popups::Settled);
  // Whether another client holds the keyboard or the pointer grab, so every event posted goes to
  // it whatever lies under the point or has the focus. Only positive evidence makes a grab that is
  // held this program's own: a button it pressed and still holds (the server's automatic grab for
  // the client the press went to, which the checks judged before the press; a pop-up that press
  // opened is listed, and a menu while the grab is held), or a pop-up of its own on screen (its
  // toolkit grabs for its menus; another client's grab would have closed it).
  bool foreign_grab(bool own_press);
  // The processes that own client windows, each named by its first window; this program always.
  std::map<Pid, platform::Process> apps();
  // The process of the active window; none without one.
  std::optional<Pid> frontmost();
  // A window of the app to bring to the front: one on screen, else one the window manager lists
  // (minimised).
  std::optional<Window> activation_target(Pid pid);
  // Asks the window manager to activate the window (or raises and focuses it without one).
  void activate(Window target);

  static platform::Process process_for(Pid pid, const std::optional<AppIdentity>& id,
                                       const std::string& claimed_id = {});

 private:
  // What a client window says of its process and app, and the app that makes it: read again
  // after a while, as a window's id can be taken by a new window once the old one is gone. Naming
  // the app looks through every desktop file, so it is done once a reading, not once a listing.
  struct ClientInfo {
    Pid pid = 0;
    bool pid_from_server = false;  // the server's word, not the client's own _NET_WM_PID
    WindowClass cls;
    std::optional<AppIdentity> app;
    std::string claimed_id;  // what the class claims, where it is another app
    std::chrono::steady_clock::time_point read{};
  };
  static constexpr auto kClientInfoLife = std::chrono::seconds(2);

  // The window's process: from the server's resource extension (`from_server`), else _NET_WM_PID.
  Pid pid_of(Window w, bool* from_server = nullptr);
  const ClientInfo& client_info(Window w);
  std::string title_of(Window w);
  WindowClass class_of(Window w);
  std::vector<std::string> window_types(Window w);
  Window client_in(Window top, int depth);
  std::optional<Window> active_window();

  ::Display* dpy_;
  Window root_;
  const Atoms& atoms_;
  bool has_xres_;
  Pid own_;
  DesktopIndex desktops_;
  std::map<Window, ClientInfo> client_cache_;
  std::unique_ptr<GrabProbe> grabs_;
  std::unique_ptr<ToolkitCache> toolkits_;
};

}  // namespace computer::x11
