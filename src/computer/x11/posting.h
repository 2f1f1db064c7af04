// Posting input through XTest on the main connection. Chord keys go by the keysym of their US
// character; characters the layout lacks are typed through spare key codes mapped before and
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

  // False when the event could not be posted whole; no modifier is left held either way.
  bool post(const platform::InputEvent& event);

 private:
  bool key_event(KeySym sym, bool down);
  bool with_modifiers(std::uint32_t mods, const std::function<bool()>& body);
  bool post_mouse(const platform::InputEvent& e);
  bool post_scroll(const platform::InputEvent& e);
  bool post_key(const platform::InputEvent& e);
  bool key_event_mapped(KeySym sym, bool down);
  std::vector<KeyCode> spare_keycodes(std::size_t wanted);
  void map_keycode(KeyCode kc, KeySym sym);
  std::optional<std::pair<KeyCode, bool>> find_key(KeySym sym);
  bool post_text(std::string_view text);
  void refresh_keymap();

  ::Display* dpy_;
  // Chord keys the layout lacks, on the spare key codes they were mapped to until their release.
  std::map<KeySym, KeyCode> chord_spares_;
};

}  // namespace computer::x11
