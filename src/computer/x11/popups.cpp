#include "computer/x11/popups.h"

#include <algorithm>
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

bool loads_gtk4(Pid pid) {
  if (pid <= 0) return false;
  const auto maps = store::read_all("/proc/" + std::to_string(pid) + "/maps");
  return maps && maps->find("/libgtk-4.so") != std::string::npos;
}

void settle_by_grab(std::vector<Listed>& list, bool grab_held, Pid own) {
  std::map<Pid, bool> gtk4;
  for (Listed& l : list) {
    if (!l.override_redirect || !l.client || l.kind == WindowKind::Panel || l.pid == own) {
      l.may_be_tooltip = false;
      continue;
    }
    if (grab_held) {
      l.kind = WindowKind::Menu;
      l.may_be_tooltip = false;
      continue;
    }
    if (!l.may_be_tooltip) continue;
    auto it = gtk4.find(l.pid);
    if (it == gtk4.end()) it = gtk4.emplace(l.pid, loads_gtk4(l.pid)).first;
    l.may_be_tooltip = it->second;
  }
}

namespace {

bool same_place(const IRect& a, const IRect& b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

}  // namespace

void PopupReads::apply(std::vector<Listed>& list) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(verdicts_, [&](const auto& kv) {
    return now - kv.second.read >= kLife ||
           std::none_of(list.begin(), list.end(), [&](const Listed& l) { return l.client == kv.first; });
  });
  for (Listed& l : list) {
    if (!l.may_be_tooltip) continue;
    const auto it = verdicts_.find(l.client);
    if (it == verdicts_.end() || !same_place(it->second.bounds, l.bounds)) continue;
    l.may_be_tooltip = false;
    if (it->second.tooltip) l.kind = WindowKind::Floating;
  }
}

void PopupReads::settle(std::vector<Listed>& list, Accessibility& ax, platform::Millis timeout) {
  apply(list);
  const auto settled_menu = [](const Listed& l) { return l.listed && l.kind == WindowKind::Menu && !l.may_be_tooltip; };
  if (std::any_of(list.begin(), list.end(), settled_menu)) return;
  std::map<Pid, std::size_t> waiting;
  for (const Listed& l : list)
    if (l.may_be_tooltip) ++waiting[l.pid];
  if (waiting.empty()) return;
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::size_t read = 0;
  for (const auto& [pid, count] : waiting) {
    if (count > kMaxPopupsPerApp || read == kMaxAppsRead) continue;
    const auto left = std::chrono::floor<platform::Millis>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ++read;
    const bool tooltips = ax.shows_only_tooltips(pid, left).value_or(false);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    for (Listed& l : list) {
      if (!l.may_be_tooltip || l.pid != pid) continue;
      verdicts_.insert_or_assign(l.client, Verdict{l.bounds, tooltips, now});
      l.may_be_tooltip = false;
      if (tooltips) l.kind = WindowKind::Floating;
    }
  }
}

}  // namespace computer::x11
