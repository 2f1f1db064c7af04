// Minisign signatures of update files (libsodium): the public key, the four-line signature file,
// and the rule that the signed trusted comment names the release's version.
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "updater.h"
#include "util/base64.h"

namespace updater {
namespace {

constexpr std::size_t kMaxTrustedComment = 8192;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines split at LF, a CR before it dropped; a final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  auto bytes = base64::decode(text);
  if (!bytes || bytes->size() != N) return false;
  std::memcpy(out.data(), bytes->data(), N);
  return true;
}

// requireSignedVersion: exactly one "version:" token among the tab- and space-separated tokens
// of the trusted comment, with exactly the release's version as its value.
bool states_version(std::string_view comment, std::string_view version) {
  int found = 0;
  bool equal = false;
  std::size_t i = 0;
  while (i <= comment.size()) {
    std::size_t end = comment.find_first_of("\t ", i);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view token = comment.substr(i, end - i);
    if (token.starts_with("version:")) {
      ++found;
      equal = token.substr(8) == version;
    }
    i = end + 1;
  }
  return found == 1 && equal;
}

}  // namespace

std::expected<MinisignKey, std::string> MinisignKey::parse_key_line(std::string_view line) {
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(line, raw) || raw[0] != 'E' || raw[1] != 'd') {
    return std::unexpected(std::string("the update public key is not valid"));
  }
  MinisignKey key;
  std::memcpy(key.key_id_.data(), raw.data() + 2, 8);
  std::memcpy(key.pk_.data(), raw.data() + 10, 32);
  return key;
}

std::expected<MinisignKey, std::string> MinisignKey::parse(std::string_view text) {
  auto file = base64::decode(text);
  if (!file) return std::unexpected(std::string("the update public key is not valid"));
  std::string_view content(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(content);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the update public key is not valid"));
  }
  return parse_key_line(lines[1]);
}

namespace {

// The content a signature covers, either in memory or in a file read a block at a time.
struct Content {
  std::span<const std::uint8_t> bytes;
  int fd = -1;
  std::uint64_t size = 0;
};

std::expected<void, std::string> read_block(int fd, std::uint64_t at, std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("the downloaded update could not be read"));
    buf += n;
    at += static_cast<std::uint64_t>(n);
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::array<std::uint8_t, crypto_generichash_BYTES_MAX>, std::string> prehash(const Content& c) {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  if (c.fd < 0) {
    crypto_generichash_update(&state, c.bytes.data(), c.bytes.size());
  } else {
    std::vector<std::uint8_t> block(1 << 20);
    for (std::uint64_t at = 0; at < c.size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), c.size - at));
      TV_CHECK(read_block(c.fd, at, block.data(), n));
      crypto_generichash_update(&state, block.data(), n);
      at += n;
    }
  }
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

std::expected<void, std::string> verify_content(const std::array<std::uint8_t, 8>& key_id,
                                                       const std::array<std::uint8_t, 32>& pk, const Content& content,
                                                       std::string_view minisig, std::string_view version) {
  auto lines = lines_of(minisig);
  const std::string malformed = "the signature is not a minisign signature";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(malformed);
  }
  std::array<std::uint8_t, 74> sig{};
  std::array<std::uint8_t, 64> global{};
  if (!decode_exact(lines[1], sig) || !decode_exact(lines[3], global)) return std::unexpected(malformed);
  const std::string_view comment = lines[2].substr(kTrusted.size());
  if (comment.size() > kMaxTrustedComment) return std::unexpected(malformed);

  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  const bool legacy = sig[0] == 'E' && sig[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(std::string("the signature uses an unknown algorithm"));
  if (std::memcmp(sig.data() + 2, key_id.data(), 8) != 0) {
    return std::unexpected(std::string("the update was signed with another key"));
  }
  const std::uint8_t* file_sig = sig.data() + 10;
  int ok;
  if (prehashed) {
    TV_TRY(hash, prehash(content));
    ok = crypto_sign_verify_detached(file_sig, hash.data(), hash.size(), pk.data());
  } else if (content.fd < 0) {
    ok = crypto_sign_verify_detached(file_sig, content.bytes.data(), content.bytes.size(), pk.data());
  } else {
    // The legacy form signs the whole file in one piece: only a small file is read in whole.
    if (content.size > kMaxLegacySigned) {
      return std::unexpected(std::string("the update's signature is of the legacy kind, which only small files may have"));
    }
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(content.size));
    TV_CHECK(read_block(content.fd, 0, whole.data(), whole.size()));
    ok = crypto_sign_verify_detached(file_sig, whole.data(), whole.size(), pk.data());
  }
  if (ok != 0) return std::unexpected(std::string("the signature does not match the update"));

  std::vector<std::uint8_t> signed_comment(file_sig, file_sig + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global.data(), signed_comment.data(), signed_comment.size(), pk.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  }
  if (!states_version(comment, version)) {
    return std::unexpected("the signature does not state version " + std::string(version));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> MinisignKey::check(std::span<const std::uint8_t> bytes, std::string_view minisig,
                                                    std::string_view version) const {
  return verify_content(key_id_, pk_, Content{bytes, -1, 0}, minisig, version);
}

std::expected<VerifiedFile, std::string> MinisignKey::verify(StagedFile file, std::string_view minisig,
                                                             std::string_view version) const {
  TV_CHECK(verify_content(key_id_, pk_, Content{{}, file.fd(), file.size()}, minisig, version));
  return VerifiedFile(std::move(file), std::string(version));
}

}  // namespace updater
