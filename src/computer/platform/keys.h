// Keys, modifiers and mouse buttons as computer use names them, and the US keyboard table.
//
// A key is either a character key of the US layout, numbered by the ASCII value of the character
// it types unshifted ('a', '5', ';', and Space as ' '), or a named key numbered above every
// character. Shift is a modifier: "A" is the 'a' key with shift. Each back-end maps its own key
// numbers to these, the X11 back-end by keysym.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace computer::platform {

enum class Key : std::uint16_t {
  Space = ' ',
  // Named keys, above every character key.
  Return = 0x100,
  KeypadEnter,
  Tab,
  Backspace,
  Delete,  // forward delete
  Escape,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  Left,
  Right,
  Up,
  Down,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
  F21,
  F22,
  F23,
  F24,
  Print,
  Menu,  // the context-menu key
  Pause,
  ScrollLock,
  NumLock,
  CapsLock,
  ShiftLeft,
  ShiftRight,
  CtrlLeft,
  CtrlRight,
  AltLeft,
  AltRight,
  SuperLeft,
  SuperRight,
  // Keys some keyboards have for the desktop's window overview and its app launcher.
  Overview,
  Launcher,
};

// The character key that types `c` unshifted on the US layout (a-z, 0-9, the punctuation keys
// and Space); none for any other character, capitals included.
constexpr std::optional<Key> char_key(char32_t c) {
  constexpr std::string_view kPunctuation = " ',-./;=[\\]`";
  const bool letter = c >= U'a' && c <= U'z';
  const bool digit = c >= U'0' && c <= U'9';
  const bool punctuation = c < 0x80 && kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
  if (letter || digit || punctuation) return static_cast<Key>(c);
  return std::nullopt;
}

// The character a character key types unshifted; none for a named key.
constexpr std::optional<char32_t> key_char(Key key) {
  const auto v = static_cast<char32_t>(key);
  if (v < 0x80 && char_key(v) == key) return v;
  return std::nullopt;
}

constexpr Key key_f(int n) { return static_cast<Key>(static_cast<int>(Key::F1) + n - 1); }  // n in 1..24

enum class Modifier : std::uint8_t { Ctrl = 1, Alt = 2, Shift = 4, Super = 8, Fn = 16 };

// A set of modifiers held down. Fn is kept where chords name it (it leaves a chord what it is) but
// has no key of its own: it is never pressed.
class Modifiers {
 public:
  constexpr Modifiers() = default;
  constexpr Modifiers(Modifier m) : bits_(static_cast<std::uint8_t>(m)) {}  // NOLINT: a single flag is a set
  static constexpr Modifiers from_bits(std::uint8_t bits) {
    Modifiers m;
    m.bits_ = static_cast<std::uint8_t>(bits & 31);
    return m;
  }
  constexpr std::uint8_t bits() const { return bits_; }

  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool has(Modifier m) const { return (bits_ & static_cast<std::uint8_t>(m)) != 0; }
  // Every modifier of `m` is held.
  constexpr bool holds(Modifiers m) const { return (bits_ & m.bits_) == m.bits_; }
  // One modifier of `m` at least is held.
  constexpr bool any_of(Modifiers m) const { return (bits_ & m.bits_) != 0; }
  constexpr Modifiers without(Modifiers m) const { return from_bits(static_cast<std::uint8_t>(bits_ & ~m.bits_)); }
  constexpr Modifiers operator|(Modifiers m) const { return from_bits(static_cast<std::uint8_t>(bits_ | m.bits_)); }
  constexpr Modifiers& operator|=(Modifiers m) { return *this = *this | m; }
  constexpr bool operator==(const Modifiers&) const = default;
  constexpr bool operator<(const Modifiers& m) const { return bits_ < m.bits_; }

 private:
  std::uint8_t bits_ = 0;
};

constexpr Modifiers operator|(Modifier a, Modifier b) { return Modifiers(a) | Modifiers(b); }

enum class MouseButton : std::uint8_t { Left, Right, Middle };

// A character of the US layout: its key, and whether shift is held for it.
struct UsKey {
  Key key = Key::Space;
  bool shift = false;
  bool operator==(const UsKey&) const = default;
};

// The printable character of a key on the US layout (Space included); none for other keys.
std::optional<char32_t> us_char(Key key, bool shift);
// The key (and whether shift is needed) that types a printable ASCII character on the US layout.
std::optional<UsKey> us_key(char32_t c);

}  // namespace computer::platform
