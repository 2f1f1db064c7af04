#include "computer/x11/keysyms.h"

#include <X11/keysym.h>

namespace computer::x11 {
namespace {

using platform::Key;
using platform::Modifier;

struct Row {
  Key key;
  unsigned long keysym;
};

constexpr Row kNamed[] = {
    {Key::Return, XK_Return},
    {Key::KeypadEnter, XK_KP_Enter},
    {Key::Tab, XK_Tab},
    {Key::Backspace, XK_BackSpace},
    {Key::Delete, XK_Delete},
    {Key::Escape, XK_Escape},
    {Key::Insert, XK_Insert},
    {Key::Home, XK_Home},
    {Key::End, XK_End},
    {Key::PageUp, XK_Page_Up},
    {Key::PageDown, XK_Page_Down},
    {Key::Left, XK_Left},
    {Key::Right, XK_Right},
    {Key::Up, XK_Up},
    {Key::Down, XK_Down},
    {Key::Print, XK_Print},
    {Key::Menu, XK_Menu},
    {Key::Pause, XK_Pause},
    {Key::ScrollLock, XK_Scroll_Lock},
    {Key::NumLock, XK_Num_Lock},
    {Key::CapsLock, XK_Caps_Lock},
    {Key::ShiftLeft, XK_Shift_L},
    {Key::ShiftRight, XK_Shift_R},
    {Key::CtrlLeft, XK_Control_L},
    {Key::CtrlRight, XK_Control_R},
    {Key::AltLeft, XK_Alt_L},
    {Key::AltRight, XK_Alt_R},
    {Key::SuperLeft, XK_Super_L},
    {Key::SuperRight, XK_Super_R},
};

constexpr struct {
  Modifier modifier;
  unsigned long keysym;
} kModifierKeys[] = {
    {Modifier::Ctrl, XK_Control_L},
    {Modifier::Alt, XK_Alt_L},
    {Modifier::Shift, XK_Shift_L},
    {Modifier::Super, XK_Super_L},
};

constexpr int kFunctionKeys = 24;

}  // namespace

std::optional<unsigned long> keysym_of_key(Key key) {
  if (auto c = platform::key_char(key)) return static_cast<unsigned long>(*c);  // XK_space and the ASCII keysyms
  const int f = static_cast<int>(key) - static_cast<int>(Key::F1);
  if (f >= 0 && f < kFunctionKeys) return XK_F1 + static_cast<unsigned long>(f);
  for (const Row& r : kNamed)
    if (r.key == key) return r.keysym;
  return std::nullopt;
}

std::optional<Key> key_of_keysym(unsigned long sym) {
  for (const Row& r : kNamed)
    if (r.keysym == sym) return r.key;
  if (sym >= XK_F1 && sym < XK_F1 + kFunctionKeys) return platform::key_f(static_cast<int>(sym - XK_F1) + 1);
  if (sym >= 0x20 && sym < 0x7f)
    if (auto key = platform::us_key(static_cast<char32_t>(sym))) return key->key;
  return std::nullopt;
}

std::optional<char32_t> char_of_keysym(unsigned long sym) {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return static_cast<char32_t>(sym);
  if ((sym & 0xff000000UL) == 0x01000000UL) {
    // Any client may send such a keysym; only a Unicode scalar value is a character.
    const unsigned long c = sym & 0x00ffffffUL;
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
    return static_cast<char32_t>(c);
  }
  if (sym == XK_Return || sym == XK_KP_Enter) return U'\r';
  if (sym == XK_Tab) return U'\t';
  if (sym == XK_Escape) return U'\x1b';
  return std::nullopt;
}

unsigned long keysym_of_char(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c == '\b') return XK_BackSpace;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000UL + c;
}

std::vector<unsigned long> keysyms_of_modifiers(platform::Modifiers modifiers) {
  std::vector<unsigned long> out;
  for (const auto& m : kModifierKeys)
    if (modifiers.has(m.modifier)) out.push_back(m.keysym);
  return out;
}

}  // namespace computer::x11
