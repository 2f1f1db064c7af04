// Pop-ups: which of the windows drawn outside the window manager (override-redirect) are open
// menus. An app's word (its window type, its accessible roles) can make a pop-up a menu; only
// positive evidence makes one that calls itself a menu anything else. The X server adds what no
// app can lie about: while a menu is open its client holds the keyboard (and the pointer) grab.
//
// - A pop-up typed as a menu (popup menu, drop-down menu, plain menu) is an open menu. The one
//   exception is a plain-menu pop-up of a GTK 4 app (GTK 4 types every pop-up so, tooltips
//   included) while no grab is held: its app's accessibility read decides
//   (`Accessibility::shows_only_tooltips`), and only an answer that it shows no menu makes it a
//   tooltip. A read that tells nothing (late, cut short, a toolkit that lists nothing) keeps it a
//   menu.
// - A pop-up typed a utility window is an open menu too (Firefox draws its main menu so, a panel of
//   buttons, and holds no grab while it is open), unless, while no grab is held, its app's read
//   shows where the keys typed go (`Accessibility::typing_focus`) and that is the pop-up: GTK 3
//   draws a list's type-ahead search box so. While the box is open the list hands every key to
//   the box's entry, and the app's focus is that entry, inside the pop-up (the box just opened),
//   or the list itself, with the box attached under its bottom right corner, where GTK 3 places
//   it (the focus came back to the list, as after the entry's own context menu). Only such an
//   answer makes it a search box, and only while the app's own tree shows no menu
//   (`Accessibility::shows_menu`; a menu inside the pop-up keeps it a menu, wherever the focus
//   is): a focus elsewhere (the page's field behind Firefox's menu), none, or one that could not
//   be read keeps it a menu; an app's pop-ups beside the search box stay menus.
// - While another client holds the keyboard or the pointer grab, every pop-up of another app is an
//   open menu, whatever its type: which client holds a grab cannot be asked on X11, and keys go to
//   the grab's window, not to the element its app calls focused, so a tooltip, notification or
//   drag icon shown then (a pop-up of any type may grab) is taken as the menu that grabbed.
// - Every other pop-up (tooltips, notifications, drag icons, combo lists, untyped ones with no grab
//   held) is its app's window kept above the others (`WindowKind::Floating`): never a window the
//   frame is drawn around or an app is activated through.
// - A pop-up that stays a menu only because no read told of it (late, cut short, more pop-ups or
//   apps than are read, or not read at all) is `unread`: a menu that may be none, which the checks
//   refuse as what could not be told, never as a menu known open.
//
// The reads go through the call that needs them (`PopupReads`): the window list itself reads no
// app, so the frame follower and listings that settle nothing never wait on one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "computer/platform/desktop.h"
#include "computer/x11/atspi.h"
#include "computer/x11/window_list.h"

namespace computer::x11 {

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

// When the process started, in clock ticks after boot (field 22 of /proc/PID/stat under `proc`):
// a pid with another start time is another process. None when it cannot be read (gone, another
// user's, a name that is not a pid's).
std::optional<std::uint64_t> process_start(Pid pid, const std::string& proc = "/proc");

// Whether a process has GTK 4 loaded (its memory map names libgtk-4): only such an app's
// plain-menu pop-ups can be tooltips. Unreadable (another user's process, gone) is no. Kept per
// process, a pid together with its start time (a pid the kernel gives a new process is asked
// again), so the window list reads a process's map once, not on every listing; an answer is kept
// only when the start time read before and after the map agree. Expects its owner's lock.
class ToolkitCache {
 public:
  explicit ToolkitCache(std::string proc = "/proc");
  bool loads_gtk4(Pid pid);

 private:
  struct Known {
    std::uint64_t start = 0;
    bool gtk4 = false;
  };
  static constexpr std::size_t kMaxKept = 512;
  std::string proc_;
  std::map<Pid, Known> known_;
};

// Settles the kinds of the listed pop-ups by their type and the grab (see the top of this file):
// what `kind_of` made of the type stays, but for pop-ups of other apps than `own` while `grab_held`
// (menus); `may_be_tooltip` is kept only where a read can still tell (no grab, GTK 4 loaded), and
// `may_be_search` only while no grab is held.
void settle_by_grab(std::vector<Listed>& list, bool grab_held, Pid own, ToolkitCache& toolkits);

// Whether the pop-up at `bounds` is the search box the typing focus types into: the focused text
// lies inside it, or it is attached under the bottom right corner of the focused list (within a
// few pixels; GTK 3 moves the box elsewhere only where the list reaches past the screen's edge,
// and the box is then taken as a menu).
bool is_search_box(const TypingFocus& focus, const IRect& bounds);

// What the accessibility reads told of pop-ups that may be tooltips or search boxes, per window and
// while it keeps its place and size, for a second (of a utility pop-up only that it is a search
// box: one found a menu is read again, as the focus may reach a search box a moment after it
// opens); and those reads, within a time the caller gives.
class PopupReads {
 public:
  // At most this many apps are read per listing, each once for all its pop-ups; an app showing
  // more than `kMaxPopupsPerApp` pop-ups that may be tooltips at once is taken as showing menus
  // unread.
  static constexpr std::size_t kMaxAppsRead = 2;
  static constexpr std::size_t kMaxPopupsPerApp = 8;
  static constexpr auto kLife = std::chrono::seconds(1);

  // What earlier reads told, applied to the list without reading: a pop-up told to be a tooltip
  // or a search box is Floating; the rest that may be either stay menus.
  void apply(std::vector<Listed>& list);
  // Reads, within `timeout` in all, the apps whose pop-ups may still be tooltips or search boxes
  // (one read of the app's toolkit and menus, one of its focus), and applies the
  // answers. Nothing is read while the list holds a menu no read can clear: the call is refused for
  // that menu whatever the others are. No lock is held while an app is read.
  void settle(std::vector<Listed>& list, Accessibility& ax, platform::Millis timeout);

 private:
  struct Verdict {
    IRect bounds;
    bool floating = false;  // a tooltip or a search box, not a menu
    std::chrono::steady_clock::time_point read{};
  };
  std::mutex mu_;
  std::map<Window, Verdict> verdicts_;
};

}  // namespace computer::x11
