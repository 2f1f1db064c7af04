// SHA-256 and hex, through libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace hashing {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Digest finish();

 private:
  alignas(16) unsigned char state_[128];
};

Digest sha256(std::string_view data);
std::string hex(const std::uint8_t* data, std::size_t len);
inline std::string hex(const Digest& d) { return hex(d.data(), d.size()); }

}  // namespace hashing
