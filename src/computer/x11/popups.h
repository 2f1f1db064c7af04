// Pop-ups: which of the windows drawn outside the window manager (override-redirect) are open
// menus. An app's word (its window type, its accessible roles) can make a pop-up a menu; only
// positive evidence makes one that calls itself a menu anything else. The X server adds what no
// app can lie about: while a menu is open its client holds the keyboard (and the pointer) grab.
//
// - A pop-up typed as a menu (popup menu, drop-down menu, plain menu) is an open menu. One typed a
//   utility window is not: GTK 3 draws a list's type-ahead search box so (Firefox draws its main
//   menu so too, and holds no grab while it is open: that menu is not seen). The one
//   exception is a plain-menu pop-up of a GTK 4 app (GTK 4 types every pop-up so, tooltips
//   included) while no grab is held: its app's accessibility read decides
//   (`Accessibility::shows_only_tooltips`), and only an answer that it shows no menu makes it a
//   tooltip. A read that tells nothing (late, cut short, a toolkit that lists nothing) keeps it a
//   menu.
// - While another client holds the keyboard or the pointer grab, every pop-up of another app is an
//   open menu, whatever its type: which client holds a grab cannot be asked on X11, and keys go to
//   the grab's window, not to the element its app calls focused, so a tooltip, notification or
//   drag icon shown then (a pop-up of any type may grab) is taken as the menu that grabbed.
// - Every other pop-up (tooltips, notifications, drag icons, combo lists, untyped ones with no grab
//   held) is its app's window kept above the others (`WindowKind::Floating`): never a window the
//   frame is drawn around or an app is activated through.
//
// The reads go through the call that needs them (`PopupReads`): the window list itself reads no
// app, so the frame follower and listings that settle nothing never wait on one.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

#include "computer/platform/desktop.h"
#include "computer/x11/window_list.h"

namespace computer::x11 {

class Accessibility;

// Whether another client holds the keyboard or the pointer grab, asked without taking either: a
// grab on a window of our own that is never mapped answers AlreadyGrabbed while another client
// holds that device and GrabNotViewable otherwise, so no grab is ever made and no app sees a focus
// change. Runs on the connection it is given, under its owner's lock.
class GrabProbe {
 public:
  explicit GrabProbe(::Display* dpy);
  ~GrabProbe();
  GrabProbe(const GrabProbe&) = delete;
  GrabProbe& operator=(const GrabProbe&) = delete;

  bool held();

 private:
  ::Display* dpy_;
  Window window_ = 0;
};

// Whether the process has GTK 4 loaded (its memory map names libgtk-4): only such an app's
// plain-menu pop-ups can be tooltips. Unreadable (another user's process, gone) is no.
bool loads_gtk4(Pid pid);

// Settles the kinds of the listed pop-ups by their type and the grab (see the top of this file):
// what `kind_of` made of the type stays, but for pop-ups of other apps than `own` while `grab_held`
// (menus); `may_be_tooltip` is kept only where a read can still tell (no grab, GTK 4 loaded).
void settle_by_grab(std::vector<Listed>& list, bool grab_held, Pid own);

// What the accessibility reads told of pop-ups that may be tooltips, per window and while it keeps
// its place and size, for a second; and those reads, within a time the caller gives.
class PopupReads {
 public:
  // At most this many apps are read per listing, each once for all its pop-ups; an app showing
  // more than `kMaxPopupsPerApp` such pop-ups at once is taken as showing menus unread.
  static constexpr std::size_t kMaxAppsRead = 2;
  static constexpr std::size_t kMaxPopupsPerApp = 8;
  static constexpr auto kLife = std::chrono::seconds(1);

  // What earlier reads told, applied to the list without reading: a pop-up told to be a tooltip
  // is Floating; the rest that may be tooltips stay menus.
  void apply(std::vector<Listed>& list);
  // Reads, within `timeout` in all, the apps whose pop-ups may still be tooltips, and applies the
  // answers. Nothing is read while the list holds a menu no read can clear: the call is refused for
  // that menu whatever the others are. No lock is held while an app is read.
  void settle(std::vector<Listed>& list, Accessibility& ax, platform::Millis timeout);

 private:
  struct Verdict {
    IRect bounds;
    bool tooltip = false;
    std::chrono::steady_clock::time_point read{};
  };
  std::mutex mu_;
  std::map<Window, Verdict> verdicts_;
};

}  // namespace computer::x11
