// The built-in web pages: a read-only store of Brotli streams keyed by exact path, and the
// responder of the app's own asset origin (status, headers with the page policy, body).
//
// The tables are produced when the program is built: the packer walks the web folder, compresses
// each file, arranges the paths as a perfect hash and lists the policy hashes of the scripts.
// Nothing is read from disk at run time, and nothing decompressed is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/context.h"

namespace assets {

// One file: its path ("/" first, case-sensitive) and where its stream lies in the blob.
struct Entry {
  std::string_view path;
  std::uint64_t offset = 0;      // into the blob
  std::uint64_t compressed = 0;  // bytes of the Brotli stream
  std::uint64_t size = 0;        // bytes once decompressed
};

// The inline-script hashes of one entry page.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The raw tables; they must outlive every store made from them.
struct Tables {
  std::span<const unsigned char> blob;
  std::span<const Entry> entries;          // sorted by path
  std::span<const std::uint32_t> buckets;  // one displacement per bucket, at least one bucket
  std::span<const std::uint32_t> slots;    // a power of two of them; entry index or kEmptySlot
  std::uint64_t seed = 0;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'", sorted by text
  std::span<const PageHashes> pages;
};

inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

// The perfect hash over the paths, shared by the packer and the store. A lookup hashes the path
// once; the bucket's displacement then picks the one slot that can hold it.
inline constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

inline constexpr std::uint64_t path_hash(std::string_view path, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return mix64(h);
}

inline constexpr std::size_t bucket_of(std::uint64_t hash, std::size_t buckets) {
  return static_cast<std::size_t>((hash >> 32) % buckets);
}

inline constexpr std::size_t slot_of(std::uint64_t hash, std::uint32_t displacement, std::size_t slots) {
  return static_cast<std::size_t>(mix64(hash + displacement * 0x9e3779b97f4a7c15ull) & (slots - 1));
}

class AssetStore {
 public:
  // Checks the tables' shape (a malformed table is a build fault: std::logic_error).
  explicit AssetStore(Tables tables);

  // The entry of exactly this path, or nullptr.
  const Entry* find(std::string_view path) const;
  // The file's bytes, decompressed anew; nothing when the path is not in the store.
  std::optional<std::string> read(std::string_view path) const;
  // The entry's bytes; nothing when its stream does not decode to its recorded size.
  std::optional<std::string> decompress(const Entry& entry) const;

  std::span<const Entry> entries() const { return tables_.entries; }
  std::span<const std::string_view> script_hashes() const { return tables_.script_hashes; }
  // The page's own inline-script hashes; nothing for a page that has no list.
  std::optional<std::span<const std::string_view>> page_hashes(std::string_view page) const;
  std::span<const PageHashes> pages() const { return tables_.pages; }
  std::size_t compressed_bytes() const { return tables_.blob.size(); }

 private:
  Tables tables_;
};

// The tables linked into the program (written by the packer at build time).
Tables builtin_tables();
// The store over them; the same one on every call.
std::shared_ptr<const AssetStore> builtin();

// ---- The asset responder ----

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case ignored), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The content type of a path by its extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);

// The policy in force: the development one in a development build, else the built-in one.
const config::Policy& active_policy(const config::AppConfig& config);

// The policy text of a served page: every directive as "name sources", joined by "; ". The
// script hashes, the page's own hashes and, when given, the nonce are appended to "script-src",
// unless that directive is exempt; exempt directives are written exactly as given.
std::string page_policy(const config::Policy& policy, std::span<const std::string> exempt,
                        std::span<const std::string_view> script_hashes, std::span<const std::string_view> page_hashes,
                        std::string_view nonce = {});

// Answers one request of the asset origin. `request_path` is the URL's path as it was sent
// (percent-encoded; a query or fragment is ignored); "" and "/" name "/index.html". Unknown
// paths answer 404. HTML pages carry the "Content-Security-Policy" header.
Response serve(const AssetStore& store, const config::Policy& policy, std::span<const std::string> exempt,
               std::string_view request_path);
// The same with the context's store, policy in force and exempt list; no store answers 404.
Response serve(const config::GeneratedContext& context, std::string_view request_path);

}  // namespace assets
