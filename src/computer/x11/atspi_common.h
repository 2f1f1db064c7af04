// What the parts of the accessibility reads share (atspi_*.cpp): the element handed to the rules,
// the read failures every part answers with, and a read's deadline. Internal to the X11 desktop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "computer/x11/atspi.h"
#include "computer/x11/atspi_bus.h"

namespace computer::x11::atspi {

using bus::Deadline;
using bus::Fault;
using bus::Ref;
using platform::Element;
using platform::ReadFailure;
using platform::TextRange;

struct Handle final : platform::Accessible {
  enum class Kind { App, Node };
  Handle(Kind k, Ref r, Pid p, std::optional<bus::States> s = std::nullopt)
      : kind(k), ref(std::move(r)), pid(p), states(s) {}
  Kind kind;
  Ref ref;  // none for an app not found on the bus
  Pid pid;
  // What came along with the read that made the element, for the reads that follow it: its
  // states when it was listed as a child (whether it is selected); its role and parent once its
  // role was read (its subrole is then known, and a walk up costs one call a level).
  const std::optional<bus::States> states;
  // An app's element: the process is not on the accessibility bus at all (it has no accessible
  // menu bar to read; its menus are still seen as windows).
  bool off_bus = false;
  mutable std::mutex mu;
  mutable std::optional<MappedRole> role;
  mutable std::optional<Ref> parent;
  // An app's element: the web documents the last menu-bar read through it passed over, whether it
  // passed a popover that shows (a menu drawn inside the window), and whether it saw every window
  // whole. The open-menu test asks for a page's menus right after the menu bar, through the same
  // element: the walk it rests on was just found to hold.
  struct Documents {
    std::vector<Ref> refs;
    bool popover = false;
    bool whole = true;
  };
  mutable std::optional<Documents> documents;
};

inline const Handle* as_handle(const Element& e) { return dynamic_cast<const Handle*>(e.get()); }

// Any failure of the bus (a time-out, a vanished app) is Unanswered: never an empty answer the
// rules could take for "nothing there".
inline constexpr std::unexpected<ReadFailure> kUnanswered{ReadFailure::Unanswered};
inline constexpr std::unexpected<ReadFailure> kUnset{ReadFailure::Unset};
inline constexpr std::unexpected<ReadFailure> kUnsupported{ReadFailure::Unsupported};
inline constexpr std::unexpected<ReadFailure> kInvalid{ReadFailure::Invalid};
inline constexpr std::unexpected<ReadFailure> kInaccessible{ReadFailure::Inaccessible};

// The deadline of a read given this time-out (at least a millisecond, at most five seconds).
inline Deadline deadline_after(platform::Millis timeout) {
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(std::clamp<std::int64_t>(timeout.count(), 1, 5000));
}

inline Element wrap(Handle::Kind kind, Ref ref, Pid pid) { return std::make_shared<Handle>(kind, std::move(ref), pid); }

// The handle a question is asked of, when it is of the kind that answers it: an app's element
// or an element of an app. An app not found on the bus cannot answer; an element without an
// object is invalid; the other kind has no such property.
inline Read<const Handle*> asked(const Element& element, Handle::Kind kind) {
  const Handle* h = as_handle(element);
  if (!h) return kInvalid;
  if (!h->ref) return h->kind == Handle::Kind::App ? kUnanswered : kInvalid;
  if (h->kind != kind) return kUnsupported;
  return h;
}

}  // namespace computer::x11::atspi
