#include "computer/x11/popups.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <string>

#include "computer/x11/atspi.h"
#include "util/store.h"

namespace computer::x11 {

using platform::WindowKind;

GrabProbe::GrabProbe(::Display* dpy) : dpy_(dpy) {
  // Never mapped: the server answers a grab on it with GrabNotViewable unless another client holds
  // the device, which it checks first.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                          CWOverrideRedirect, &a);
}

GrabProbe::~GrabProbe() {
  if (window_) XDestroyWindow(dpy_, window_);
}

bool GrabProbe::held() {
  if (!window_) return true;
  const int keyboard = XGrabKeyboard(dpy_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  const int pointer = XGrabPointer(dpy_, window_, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  // Should a server ever grant one, it is given back at once.
  if (keyboard == GrabSuccess) XUngrabKeyboard(dpy_, CurrentTime);
  if (pointer == GrabSuccess) XUngrabPointer(dpy_, CurrentTime);
  return keyboard == AlreadyGrabbed || pointer == AlreadyGrabbed || keyboard == GrabFrozen || pointer == GrabFrozen;
}

std::optional<std::uint64_t> process_start(Pid pid, const std::string& proc) {
  if (pid <= 0) return std::nullopt;
  const auto stat = store::read_all(proc + "/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The program's name, in parentheses, may hold spaces and parentheses of its own: the fields
  // are counted from the last closing one, which is followed by field 3.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto len = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      std::uint64_t ticks = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + len, ticks);
      if (ec != std::errc() || end != rest.data() + len) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(len);
  }
  return std::nullopt;
}

ToolkitCache::ToolkitCache(std::string proc) : proc_(std::move(proc)) {}

bool ToolkitCache::loads_gtk4(Pid pid) {
  const auto start = process_start(pid, proc_);
  if (!start) return false;
  if (auto it = known_.find(pid); it != known_.end() && it->second.start == *start) return it->second.gtk4;
  const auto maps = store::read_all(proc_ + "/" + std::to_string(pid) + "/maps");
  const bool gtk4 = maps && maps->find("/libgtk-4.so") != std::string::npos;
  // A map read while the pid passed to another process is that process's: told, never kept.
  if (process_start(pid, proc_) != start) return false;
  if (known_.size() >= kMaxKept) known_.clear();
  known_.insert_or_assign(pid, Known{*start, gtk4});
  return gtk4;
}

void settle_by_grab(std::vector<Listed>& list, bool grab_held, Pid own, ToolkitCache& toolkits) {
  // One app may show dozens of pop-ups: its process is asked once a listing.
  std::map<Pid, bool> gtk4;
  for (Listed& l : list) {
    if (!l.override_redirect || !l.client || l.kind == WindowKind::Panel || l.pid == own) {
      l.may_be_tooltip = l.may_be_search = false;
      continue;
    }
    if (grab_held) {
      l.kind = WindowKind::Menu;
      l.may_be_tooltip = l.may_be_search = false;
      continue;
    }
    if (!l.may_be_tooltip) continue;
    auto it = gtk4.find(l.pid);
    if (it == gtk4.end()) it = gtk4.emplace(l.pid, toolkits.loads_gtk4(l.pid)).first;
    l.may_be_tooltip = it->second;
  }
}

bool is_search_box(const TypingFocus& focus, const IRect& bounds) {
  const Rect& f = focus.place;
  if (f.width <= 0 || f.height <= 0 || bounds.empty()) return false;
  if (focus.text)
    return f.x >= bounds.x && f.y >= bounds.y && f.x + f.width <= bounds.x + bounds.w &&
           f.y + f.height <= bounds.y + bounds.h;
  // Toolkits round a list's extents and the box's place apart by a pixel or two.
  constexpr double kSlack = 2;
  const double right = f.x + f.width, bottom = f.y + f.height;
  return std::abs(bounds.x + bounds.w - right) <= kSlack && std::abs(bounds.y - bottom) <= kSlack;
}

void PopupReads::apply(std::vector<Listed>& list) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(verdicts_, [&](const auto& kv) {
    return now - kv.second.read >= kLife ||
           std::none_of(list.begin(), list.end(), [&](const Listed& l) { return l.client == kv.first; });
  });
  for (Listed& l : list) {
    if (!l.may_be_tooltip && !l.may_be_search) continue;
    const auto it = verdicts_.find(l.client);
    if (it == verdicts_.end() || it->second.bounds != l.bounds) {
      // A menu by its word until a read tells: one that may be, as nobody has read it.
      l.unread = true;
      continue;
    }
    l.may_be_tooltip = l.may_be_search = false;
    l.unread = false;
    if (it->second.floating) l.kind = WindowKind::Floating;
  }
}

namespace {

// A read that answered: a value, or that there is nothing of its kind (no focus, not on the bus).
template <class T>
bool answered(const Read<T>& r) {
  return r || r.error() == platform::ReadFailure::Unset || r.error() == platform::ReadFailure::Inaccessible;
}

}  // namespace

void PopupReads::settle(std::vector<Listed>& list, Accessibility& ax, platform::Millis timeout) {
  apply(list);
  const auto settled_menu = [](const Listed& l) {
    return l.listed && l.kind == WindowKind::Menu && !l.may_be_tooltip && !l.may_be_search;
  };
  if (std::any_of(list.begin(), list.end(), settled_menu)) return;
  struct Waiting {
    std::size_t tooltips = 0, searches = 0;
  };
  std::map<Pid, Waiting> waiting;
  for (const Listed& l : list) {
    if (l.may_be_tooltip) ++waiting[l.pid].tooltips;
    if (l.may_be_search) ++waiting[l.pid].searches;
  }
  if (waiting.empty()) return;
  const auto end = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] { return std::chrono::floor<platform::Millis>(end - std::chrono::steady_clock::now()); };
  const Read<bool> not_read = std::unexpected(platform::ReadFailure::Unanswered);
  std::size_t read = 0;
  for (const auto& [pid, count] : waiting) {
    if (count.tooltips > kMaxPopupsPerApp || read == kMaxAppsRead) continue;
    if (left().count() <= 0) break;
    ++read;
    const Read<bool> tooltips = count.tooltips > 0 ? ax.shows_only_tooltips(pid, left()) : not_read;
    // Where the app's keys go, and whether a menu of it shows anywhere: the pop-up its keys type
    // into is a search box only while the app's own tree shows no menu (a menu inside the pop-up
    // keeps it a menu, whatever holds the focus).
    Read<TypingFocus> typing = std::unexpected(platform::ReadFailure::Unanswered);
    Read<bool> menu_shown = not_read;
    if (count.searches > 0 && left().count() > 0) {
      typing = ax.typing_focus(pid, left());
      if (typing && left().count() > 0) menu_shown = ax.shows_menu(pid, left());
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    for (Listed& l : list) {
      if (l.pid != pid || (!l.may_be_tooltip && !l.may_be_search)) continue;
      bool floating = false;
      bool told = false;
      if (l.may_be_tooltip) {
        told = answered(tooltips);
        floating = tooltips.value_or(false);
      } else if (!typing || !is_search_box(*typing, l.bounds)) {
        // The keys go elsewhere (the page's field behind Firefox's menu) or nowhere: a menu.
        told = answered(typing);
      } else {
        told = answered(menu_shown);
        floating = menu_shown.has_value() && !*menu_shown;
      }
      // A search box's verdict is kept; a menu's is not: the focus may reach the box a moment later.
      if (l.may_be_tooltip || floating) verdicts_.insert_or_assign(l.client, Verdict{l.bounds, floating, now});
      l.may_be_tooltip = l.may_be_search = false;
      l.unread = !told;
      if (floating) l.kind = WindowKind::Floating;
    }
  }
}

}  // namespace computer::x11
