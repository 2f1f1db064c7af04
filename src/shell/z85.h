// Z85, the ZeroMQ base-85 text encoding (rfc.zeromq.org/spec/32).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace z85 {

// The input length must be a multiple of 4; otherwise nothing is encoded.
std::optional<std::string> encode(std::span<const std::uint8_t> data);
// The input length must be a multiple of 5 and hold only alphabet characters.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace z85
