#include "computer/platform/utf16.h"

#include "util/text.h"

namespace computer::platform {
namespace {

// Walks the characters until `units` is reached or passed: the byte offset before the character
// that crosses it, that after it, and whether the walk landed exactly.
struct Walk {
  std::size_t before = 0;
  std::size_t after = 0;
};

Walk walk(std::string_view text, std::size_t units) {
  std::size_t i = 0, u = 0;
  while (i < text.size() && u < units) {
    std::size_t start = i;
    const char32_t c = text::next_char(text, i);
    const std::size_t w = c > 0xFFFF ? 2 : 1;
    if (u + w > units) return {start, i};  // inside a surrogate pair
    u += w;
  }
  return {i, i};
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t i = 0, u = 0;
  while (i < text.size()) u += text::next_char(text, i) > 0xFFFF ? 2 : 1;
  return u;
}

std::size_t utf16_floor(std::string_view text, std::size_t units) { return walk(text, units).before; }

std::size_t utf16_ceil(std::string_view text, std::size_t units) { return walk(text, units).after; }

std::string_view utf16_prefix(std::string_view text, std::size_t units) {
  return text.substr(0, utf16_floor(text, units));
}

}  // namespace computer::platform
