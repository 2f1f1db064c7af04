#include "computer/x11/posting.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

#include "computer/x11/handles.h"
#include "computer/x11/keysyms.h"
#include "util/text.h"

namespace computer::x11 {
namespace {

unsigned int button_number(platform::MouseButton b) {
  switch (b) {
    case platform::MouseButton::Left: return 1;
    case platform::MouseButton::Middle: return 2;
    case platform::MouseButton::Right: return 3;
  }
  return 1;
}

}  // namespace

// Every post is flushed to the server and waited for before it answers.
bool Poster::synced(bool ok) {
  XSync(dpy_, False);
  return ok;
}

bool Poster::move(const platform::PointerMove& m) { return synced(move_to(m.to)); }

bool Poster::button(const platform::ButtonEvent& e) {
  if (!move_to(e.at)) return synced(false);
  const unsigned int bit = 1U << button_number(e.button);
  const bool ok = synced(with_modifiers(e.modifiers, [&] {
    return XTestFakeButtonEvent(dpy_, button_number(e.button), e.down ? True : False, CurrentTime) != 0;
  }));
  // A release that may not have gone through still counts as one: the press is not taken as held
  // for ever after.
  if (e.down && ok)
    held_buttons_ |= bit;
  else if (!e.down)
    held_buttons_ &= ~bit;
  return ok;
}

bool Poster::key(const platform::KeyEvent& e) {
  auto sym = keysym_of_key(e.key);
  if (!sym) return synced(false);
  if (!e.down) return synced(key_event_mapped(*sym, false));
  // The modifiers go down and up around the press, so none is left held after this post.
  return synced(with_modifiers(e.modifiers, [&] { return key_event_mapped(*sym, true); }));
}

bool Poster::text(std::string_view text) { return synced(post_text(text)); }

bool Poster::scroll(const platform::ScrollEvent& e) {
  return synced(with_modifiers(e.modifiers, [&] {
    auto lines = [&](std::int32_t n, unsigned int positive, unsigned int negative) {
      const unsigned int b = n > 0 ? positive : negative;
      for (std::int32_t i = 0; i < std::abs(n); ++i)
        if (!XTestFakeButtonEvent(dpy_, b, True, CurrentTime) || !XTestFakeButtonEvent(dpy_, b, False, CurrentTime))
          return false;
      return true;
    };
    return lines(e.vertical, 4, 5) && lines(e.horizontal, 6, 7);
  }));
}

bool Poster::move_to(platform::Point p) {
  return XTestFakeMotionEvent(dpy_, -1, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)),
                              CurrentTime) != 0;
}

bool Poster::key_event(KeySym sym, bool down) {
  const KeyCode kc = XKeysymToKeycode(dpy_, sym);
  if (kc == 0) return false;
  return XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime) != 0;
}

// Presses the modifiers, runs the body, and releases them whatever the body did.
bool Poster::with_modifiers(platform::Modifiers mods, const std::function<bool()>& body) {
  std::vector<KeySym> pressed;
  bool ok = true;
  for (KeySym s : keysyms_of_modifiers(mods)) {
    if (!key_event(s, true)) {
      ok = false;
      break;
    }
    pressed.push_back(s);
  }
  if (ok) ok = body();
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) ok = key_event(*it, false) && ok;
  return ok;
}

// A key by keysym, through a spare key code when the layout lacks it (kept mapped until the
// release, so a chord's key is the same on its way up).
bool Poster::key_event_mapped(KeySym sym, bool down) {
  KeyCode kc = XKeysymToKeycode(dpy_, sym);
  if (kc == 0) {
    auto it = chord_spares_.find(sym);
    if (it != chord_spares_.end()) {
      kc = it->second;
    } else if (down) {
      auto spares = spare_keycodes(1);
      if (spares.empty()) return false;
      kc = spares[0];
      map_keycode(kc, sym);
      refresh_keymap();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      chord_spares_.emplace(sym, kc);
    } else {
      return false;
    }
  }
  const bool ok = XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime) != 0;
  if (!down) {
    auto it = chord_spares_.find(sym);
    if (it != chord_spares_.end()) {
      XSync(dpy_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      map_keycode(it->second, NoSymbol);
      refresh_keymap();
      chord_spares_.erase(it);
    }
  }
  return ok;
}

std::vector<KeyCode> Poster::spare_keycodes(std::size_t wanted) {
  std::vector<KeyCode> out;
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy_, &min, &max);
  XPtr<KeySym> map(XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per));
  if (!map) return out;
  std::set<KeyCode> busy;
  for (const auto& [s, k] : chord_spares_) busy.insert(k);
  for (int kc = max; kc >= min && out.size() < wanted; --kc) {
    bool empty = true;
    for (int j = 0; j < per; ++j)
      if (map.get()[(kc - min) * per + j] != NoSymbol) empty = false;
    if (empty && !busy.contains(static_cast<KeyCode>(kc))) out.push_back(static_cast<KeyCode>(kc));
  }
  return out;
}

void Poster::map_keycode(KeyCode kc, KeySym sym) {
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(dpy_, kc, 2, syms, 1);
}

// Which key code types the keysym, and whether shift is needed; none when the layout lacks it.
std::optional<std::pair<KeyCode, bool>> Poster::find_key(KeySym sym) {
  const KeyCode kc = XKeysymToKeycode(dpy_, sym);
  if (kc == 0) return std::nullopt;
  if (XkbKeycodeToKeysym(dpy_, kc, 0, 0) == sym) return std::pair{kc, false};
  if (XkbKeycodeToKeysym(dpy_, kc, 0, 1) == sym) return std::pair{kc, true};
  return std::nullopt;
}

bool Poster::post_text(std::string_view text) {
  std::vector<KeySym> syms;
  for (std::size_t i = 0; i < text.size();) syms.push_back(keysym_of_char(text::next_char(text, i)));
  // Each character the layout lacks gets its own spare key code, all mapped before typing starts:
  // remapping one key between characters types wrong ones, as toolkits read the keymap late.
  // With more such characters than spare keys, the text goes in rounds: map, type up to the
  // first character still unmapped, restore.
  bool ok = true;
  for (std::size_t start = 0; start < syms.size() && ok;) {
    std::vector<KeySym> need;
    for (std::size_t i = start; i < syms.size(); ++i)
      if (!find_key(syms[i]) && std::find(need.begin(), need.end(), syms[i]) == need.end()) need.push_back(syms[i]);
    std::map<KeySym, KeyCode> extra;
    if (!need.empty()) {
      const std::vector<KeyCode> spares = spare_keycodes(need.size());
      if (spares.empty()) return false;
      for (std::size_t k = 0; k < spares.size() && k < need.size(); ++k) {
        map_keycode(spares[k], need[k]);
        extra.emplace(need[k], spares[k]);
      }
      refresh_keymap();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::size_t i = start;
    for (; i < syms.size(); ++i) {
      const KeySym s = syms[i];
      if (auto it = extra.find(s); it != extra.end()) {
        ok = XTestFakeKeyEvent(dpy_, it->second, True, CurrentTime) &&
             XTestFakeKeyEvent(dpy_, it->second, False, CurrentTime);
      } else if (auto key = find_key(s)) {
        auto press = [&] {
          return XTestFakeKeyEvent(dpy_, key->first, True, CurrentTime) &&
                 XTestFakeKeyEvent(dpy_, key->first, False, CurrentTime);
        };
        ok = key->second ? with_modifiers(platform::Modifier::Shift, press) : press();
      } else {
        break;  // mapped in the next round
      }
      if (!ok) break;
      XFlush(dpy_);
    }
    if (i == start && ok) return false;  // nothing could be typed: never loop
    start = i;
    if (!extra.empty()) {
      XSync(dpy_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (const auto& [s, kc] : extra) map_keycode(kc, NoSymbol);
      refresh_keymap();
    }
  }
  return ok;
}

// Takes in the server's notices of keymap changes, ours included, so the key lookups here never
// use a key code whose mapping was changed or restored since.
void Poster::refresh_keymap() {
  XSync(dpy_, False);
  while (XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
  }
}

}  // namespace computer::x11
