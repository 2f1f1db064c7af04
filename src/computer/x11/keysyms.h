// Keysyms and computer use's keys: one table, read by posting and by the input watch alike.
#pragma once

#include <optional>
#include <vector>

#include "computer/platform/keys.h"

namespace computer::x11 {

// The keysym posted for a key: a character key by the character it types unshifted (so the chord
// delivered is the chord judged whatever the layout), a named key by its name; none for a key X11
// has no keysym of.
std::optional<unsigned long> keysym_of_key(platform::Key key);
// The key a keysym stands for: letters in either case, a shifted symbol as the key that types it;
// none for a keysym of no key computer use names.
std::optional<platform::Key> key_of_keysym(unsigned long keysym);
// The character a keysym types; none for function keys and the like, and for a Unicode keysym
// that names no Unicode scalar value.
std::optional<char32_t> char_of_keysym(unsigned long keysym);
// The keysym that types a character: the Latin-1 keysyms, Return, Tab and BackSpace for their
// control characters, and the Unicode keysym of any other.
unsigned long keysym_of_char(char32_t c);
// The keys pressed for modifiers, in the order they go down; fn has no key and is left out.
std::vector<unsigned long> keysyms_of_modifiers(platform::Modifiers modifiers);

}  // namespace computer::x11
