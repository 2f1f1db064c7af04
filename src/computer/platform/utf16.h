// Offsets in UTF-16 code units over UTF-8 text: accessibility reports text positions (selections,
// lengths) in UTF-16 units, while this program keeps text as UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace computer::platform {

// The length of the text in UTF-16 units (a character above U+FFFF counts 2).
std::size_t utf16_length(std::string_view text);

// The byte offset of the character boundary at `units` UTF-16 units, snapped down when `units`
// falls inside a surrogate pair, and the text's size when it is longer than the text.
std::size_t utf16_floor(std::string_view text, std::size_t units);
// The same, snapped up when `units` falls inside a surrogate pair.
std::size_t utf16_ceil(std::string_view text, std::size_t units);

// The first `units` UTF-16 units of the text, never splitting a surrogate pair.
std::string_view utf16_prefix(std::string_view text, std::size_t units);

}  // namespace computer::platform
