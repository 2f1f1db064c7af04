#include "computer/platform/keys.h"

#include <array>

namespace computer::platform {
namespace {

struct Shifted {
  char plain;
  char shifted;
};

// What shift makes of the US layout's digit and punctuation keys; letters give their capitals.
constexpr std::array<Shifted, 22> kShifted = {{
    {'1', '!'},  {'2', '@'}, {'3', '#'}, {'4', '$'}, {'5', '%'}, {'6', '^'}, {'7', '&'},  {'8', '*'},
    {'9', '('},  {'0', ')'}, {'-', '_'}, {'=', '+'}, {'[', '{'}, {']', '}'}, {'\\', '|'}, {';', ':'},
    {'\'', '"'}, {',', '<'}, {'.', '>'}, {'/', '?'}, {'`', '~'}, {' ', ' '},
}};

}  // namespace

std::optional<char32_t> us_char(Key key, bool shift) {
  const auto plain = key_char(key);
  if (!plain || !shift) return plain;
  if (*plain >= U'a' && *plain <= U'z') return *plain - U'a' + U'A';
  for (const Shifted& s : kShifted)
    if (static_cast<char32_t>(s.plain) == *plain) return static_cast<char32_t>(s.shifted);
  return std::nullopt;
}

std::optional<UsKey> us_key(char32_t c) {
  if (auto key = char_key(c)) return UsKey{*key, false};
  if (c >= U'A' && c <= U'Z') return UsKey{static_cast<Key>(c - U'A' + U'a'), true};
  for (const Shifted& s : kShifted)
    if (static_cast<char32_t>(s.shifted) == c) return UsKey{static_cast<Key>(s.plain), true};
  return std::nullopt;
}

}  // namespace computer::platform
