// Keys and the input watch on X11.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "computer/platform/desktop.h"

namespace computer::x11 {

// The keysym posted for a key code of the US table: printable keys by the character they type
// unshifted (so the chord delivered is the chord judged whatever the layout), the others by
// name; none for a key X11 has no form of.
std::optional<unsigned long> keysym_of_code(std::uint16_t code);
// The key code of the US table a keysym stands for (letters in either case).
std::optional<std::uint16_t> code_of_keysym(unsigned long keysym);
// The character a keysym types; none for function keys and the like, and for a Unicode keysym
// that names no Unicode scalar value.
std::optional<char32_t> char_of_keysym(unsigned long keysym);

// The listen-only watch: XInput 2 raw events on a connection of its own. Events from the XTest
// devices are this program's own input, all others the user's. None when the display cannot be
// opened or has no XInput 2.2.
std::unique_ptr<platform::InputTap> open_xi2_tap(const std::string& display);

}  // namespace computer::x11
