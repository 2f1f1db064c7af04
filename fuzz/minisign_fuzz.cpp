// Minisign public keys and signature files, and the Base64 under both. Base64 is read strictly:
// whatever reads must be the one spelling of its bytes.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "updater.h"
#include "util/base64.h"

namespace {

// A key of fixed bytes, so that mutated signature files can get past the key id.
const updater::MinisignKey& fixed_key() {
  static const updater::MinisignKey key = [] {
    if (sodium_init() < 0) __builtin_trap();
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    std::array<std::uint8_t, 42> line{'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(pk.begin(), pk.end(), line.begin() + 10);
    return *updater::MinisignKey::parse_key_line(base64::encode(line));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base64::decode(text); bytes && base64::encode(*bytes) != text) __builtin_trap();

  (void)updater::MinisignKey::parse(text);
  (void)updater::MinisignKey::parse_key_line(text);
  // The input as a signature file of a small fixed file, then the file as the signature's
  // Base64 text as the feed carries it.
  const std::vector<std::uint8_t> file{'a', 'r', 'c', 'h', 'i', 'v', 'e'};
  (void)fixed_key().check(file, text, "1.0.32");
  if (auto minisig = base64::decode(text)) {
    (void)fixed_key().check(file, std::string_view(reinterpret_cast<const char*>(minisig->data()), minisig->size()),
                             "1.0.32");
  }
  return 0;
}
