// Base64 (RFC 4648) through libsodium: the standard alphabet with padding, the URL-safe one
// without, and one strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

// The standard alphabet, padded with "=".
std::string encode(std::span<const std::uint8_t> bytes);
// The URL-safe alphabet ("-" and "_"), without padding: n bytes give ceil(4n/3) characters.
std::string encode_url(std::span<const std::uint8_t> bytes);

// The standard alphabet, padded, nothing else (no spaces, no line breaks, unused bits zero), so
// that bytes have exactly one spelling; none for anything else. Empty text is no bytes.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace base64
