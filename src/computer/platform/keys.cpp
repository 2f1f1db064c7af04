#include "computer/platform/keys.h"

#include <array>
#include <string_view>

namespace computer::platform {
namespace {

struct Row {
  std::uint16_t code;
  char plain;
  char shifted;
};

constexpr std::array<Row, 48> kUs = {{
    {0, 'a', 'A'},  {1, 's', 'S'},  {2, 'd', 'D'},   {3, 'f', 'F'},  {4, 'h', 'H'},  {5, 'g', 'G'},   {6, 'z', 'Z'},
    {7, 'x', 'X'},  {8, 'c', 'C'},  {9, 'v', 'V'},   {11, 'b', 'B'}, {12, 'q', 'Q'}, {13, 'w', 'W'},  {14, 'e', 'E'},
    {15, 'r', 'R'}, {16, 'y', 'Y'}, {17, 't', 'T'},  {18, '1', '!'}, {19, '2', '@'}, {20, '3', '#'},  {21, '4', '$'},
    {22, '6', '^'}, {23, '5', '%'}, {24, '=', '+'},  {25, '9', '('}, {26, '7', '&'}, {27, '-', '_'},  {28, '8', '*'},
    {29, '0', ')'}, {30, ']', '}'}, {31, 'o', 'O'},  {32, 'u', 'U'}, {33, '[', '{'}, {34, 'i', 'I'},  {35, 'p', 'P'},
    {37, 'l', 'L'}, {38, 'j', 'J'}, {39, '\'', '"'}, {40, 'k', 'K'}, {41, ';', ':'}, {42, '\\', '|'}, {43, ',', '<'},
    {44, '/', '?'}, {45, 'n', 'N'}, {46, 'm', 'M'},  {47, '.', '>'}, {49, ' ', ' '}, {50, '`', '~'},
}};

}  // namespace

std::optional<char32_t> us_char(std::uint16_t code, bool shift) {
  for (const Row& r : kUs)
    if (r.code == code) return static_cast<char32_t>(shift ? r.shifted : r.plain);
  return std::nullopt;
}

std::optional<UsKey> us_key(char32_t c) {
  for (const Row& r : kUs) {
    if (static_cast<char32_t>(r.plain) == c) return UsKey{r.code, false};
    if (static_cast<char32_t>(r.shifted) == c) return UsKey{r.code, true};
  }
  return std::nullopt;
}

}  // namespace computer::platform
