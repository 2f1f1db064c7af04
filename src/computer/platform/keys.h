// The US keyboard table: which character an ANSI key code gives, with and without shift, and the
// key that gives a character. Key codes are the system's virtual key codes of the ANSI layout.
#pragma once

#include <cstdint>
#include <optional>

namespace computer::platform {

namespace key_code {
inline constexpr std::uint16_t kReturn = 36;
inline constexpr std::uint16_t kTab = 48;
inline constexpr std::uint16_t kSpace = 49;
inline constexpr std::uint16_t kDelete = 51;  // backspace
inline constexpr std::uint16_t kEscape = 53;
inline constexpr std::uint16_t kForwardDelete = 117;
inline constexpr std::uint16_t kLeft = 123;
inline constexpr std::uint16_t kRight = 124;
inline constexpr std::uint16_t kDown = 125;
inline constexpr std::uint16_t kUp = 126;
// Keys the ANSI layout lacks, numbered above its codes.
inline constexpr std::uint16_t kPrintScreen = 4097;
inline constexpr std::uint16_t kContextMenu = 4098;
}  // namespace key_code

struct UsKey {
  std::uint16_t code = 0;
  bool shift = false;
  bool operator==(const UsKey&) const = default;
};

// The printable character of a key on the US layout (Space included); none for other keys.
std::optional<char32_t> us_char(std::uint16_t code, bool shift);
// The key (and whether shift is needed) that types a printable ASCII character on the US layout.
std::optional<UsKey> us_key(char32_t c);

}  // namespace computer::platform
