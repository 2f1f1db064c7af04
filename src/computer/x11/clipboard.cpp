#include "computer/x11/clipboard.h"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <cstring>

#include "computer/x11/handles.h"
#include "computer/x11/properties.h"

namespace computer::x11 {

std::unique_ptr<ClipboardReader> ClipboardReader::open(const std::string& display) {
  auto reader = Connection::open(display);
  auto counter = Connection::open(display);
  if (!reader || !counter) return nullptr;
  return std::unique_ptr<ClipboardReader>(new ClipboardReader(std::move(reader), std::move(counter)));
}

ClipboardReader::ClipboardReader(std::unique_ptr<Connection> reader, std::unique_ptr<Connection> counter)
    : reader_(std::move(reader)), counter_(std::move(counter)) {
  // The reader connection's atoms are its own.
  ::Display* r = reader_->get();
  CLIPBOARD_ = XInternAtom(r, "CLIPBOARD", False);
  TARGETS_ = XInternAtom(r, "TARGETS", False);
  PROP_ = XInternAtom(r, "TALVENMIR_CLIPBOARD", False);
  INCR_ = XInternAtom(r, "INCR", False);
  UTF8_STRING_ = XInternAtom(r, "UTF8_STRING", False);
  XSetWindowAttributes wa{};
  window_ = XCreateWindow(r, DefaultRootWindow(r), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &wa);
  // The counters: every new owner of a selection is one change.
  ::Display* c = counter_->get();
  counted_clipboard_ = XInternAtom(c, "CLIPBOARD", False);
  counted_primary_ = XA_PRIMARY;
  int fixes_ev = 0, fixes_err = 0;
  if (XFixesQueryExtension(c, &fixes_ev, &fixes_err)) {
    int fmaj = 5, fmin = 0;
    XFixesQueryVersion(c, &fmaj, &fmin);
    count_event_base_ = fixes_ev;
    for (Atom selection : {counted_clipboard_, counted_primary_})
      XFixesSelectSelectionInput(c, DefaultRootWindow(c), selection,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    XSync(c, False);
  }
}

void ClipboardReader::count_locked() {
  ::Display* c = counter_->get();
  // The round trip makes every owner change the server made before it arrive first.
  XSync(c, False);
  while (XPending(c)) {
    XEvent ev;
    XNextEvent(c, &ev);
    if (!count_event_base_ || ev.type != count_event_base_ + XFixesSelectionNotify) continue;
    const Atom selection = reinterpret_cast<const XFixesSelectionNotifyEvent*>(&ev)->selection;
    if (selection == counted_primary_)
      ++primary_changes_;
    else if (selection == counted_clipboard_)
      ++changes_;
  }
}

std::int64_t ClipboardReader::change_count() {
  std::lock_guard lock(count_mu_);
  count_locked();
  return changes_;
}

std::int64_t ClipboardReader::primary_change_count() {
  std::lock_guard lock(count_mu_);
  count_locked();
  return primary_changes_;
}

bool ClipboardReader::wait_selection(Atom target, std::chrono::steady_clock::time_point deadline) {
  ::Display* r = reader_->get();
  XConvertSelection(r, CLIPBOARD_, target, PROP_, window_, CurrentTime);
  XFlush(r);
  for (;;) {
    while (XPending(r)) {
      XEvent ev;
      XNextEvent(r, &ev);
      if (ev.type == SelectionNotify && ev.xselection.requestor == window_ && ev.xselection.target == target)
        return ev.xselection.property != 0;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(r), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

platform::ClipboardContents ClipboardReader::read() {
  platform::ClipboardContents c;
  c.change_count = change_count();
  std::lock_guard lock(read_mu_);
  ::Display* r = reader_->get();
  if (XGetSelectionOwner(r, CLIPBOARD_) == 0) return c;
  // The owner answers within half a second or counts as having nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  if (!wait_selection(TARGETS_, deadline)) return c;
  bool has_utf8 = false;
  if (auto p = get_prop(r, window_, PROP_, XA_ATOM); p && p->format == 32) {
    for (unsigned long i = 0; i < p->items; ++i) {
      unsigned long v = 0;
      std::memcpy(&v, p->data.data() + i * sizeof(long), sizeof v);
      if (v == 0) continue;
      XPtr<char> name(XGetAtomName(r, static_cast<Atom>(v)));
      if (!name) continue;
      c.types.emplace_back(name.get());
      if (c.types.back() == "UTF8_STRING") has_utf8 = true;
    }
  }
  XDeleteProperty(r, window_, PROP_);
  if (!has_utf8) return c;
  if (!wait_selection(UTF8_STRING_, deadline)) return c;
  // Large transfers come in increments; a text that long is not read.
  if (auto p = get_prop(r, window_, PROP_, AnyPropertyType, 1 << 20); p && p->type != INCR_ && p->format == 8)
    c.text = std::string(p->data.begin(), p->data.end());
  XDeleteProperty(r, window_, PROP_);
  XFlush(r);
  return c;
}

}  // namespace computer::x11
