// Posting input through XTest on the main connection, by device. Chord keys go by the keysym of
// their US character (x11/keysyms.h); characters the layout lacks are typed through spare key codes mapped before and
// restored after. Every call expects the caller to hold the main connection's lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <X11/Xlib.h>

#include "computer/platform/desktop.h"

namespace computer::x11 {

class Poster {
 public:
  explicit Poster(::Display* dpy) : dpy_(dpy) {}

  // Each answers false when the event could not be posted whole; no modifier is left held either
  // way.
  bool move(const platform::PointerMove& move);
  bool button(const platform::ButtonEvent& event);
  bool key(const platform::KeyEvent& event);
  bool text(std::string_view text);
  bool scroll(const platform::ScrollEvent& event);
  // A button this program pressed and has not released: the X server then holds the pointer for
  // the client the press went to (its automatic grab), as it would for a user's press.
  bool holds_button() const { return held_buttons_ != 0; }

 private:
  bool synced(bool ok);
  bool key_event(KeySym sym, bool down);
  bool with_modifiers(platform::Modifiers mods, const std::function<bool()>& body);
  bool move_to(platform::Point p);
  bool key_event_mapped(KeySym sym, bool down);
  std::vector<KeyCode> spare_keycodes(std::size_t wanted);
  void map_keycode(KeyCode kc, KeySym sym);
  std::optional<std::pair<KeyCode, bool>> find_key(KeySym sym);
  bool post_text(std::string_view text);
  void refresh_keymap();

  ::Display* dpy_;
  // Chord keys the layout lacks, on the spare key codes they were mapped to until their release.
  std::map<KeySym, KeyCode> chord_spares_;
  // The buttons pressed and not released, one bit each.
  unsigned int held_buttons_ = 0;
};

}  // namespace computer::x11
