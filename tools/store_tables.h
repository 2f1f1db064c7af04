// Packing a web folder into the tables of the asset store: one Brotli stream per file, a
// perfect hash over the paths, the policy hashes of every script and the inline-script hashes
// of the entry pages. Used by the build-time packer and by the tests and benchmarks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace assets::pack {

struct File {
  std::string path;  // "/" first, "/" between names
  std::string bytes;
};

struct PackedEntry {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

struct Packed {
  std::string blob;
  std::vector<PackedEntry> entries;  // sorted by path
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> buckets;
  std::vector<std::uint32_t> slots;
  std::vector<std::string> script_hashes;  // sorted by text
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
};

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> buckets;
  std::vector<std::uint32_t> slots;
};

// Every regular file below `root` (links to files followed, links to folders not), sorted by
// path. Fails on a file that cannot be read or a name that cannot be a path of the store.
std::expected<std::vector<File>, std::string> collect(const std::filesystem::path& root);

// "'sha256-<base64>'" of the bytes: a hash source of a content-security policy.
std::string csp_hash(std::string_view bytes);

// The contents of the page's inline <script> elements (those without a src), in page order.
std::vector<std::string> inline_scripts(std::string_view html);

// Places every key in its own slot; the keys must be distinct.
std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string_view>& keys);

// Packs the files. `pages` are the entry pages that get an inline-script list; each must be
// among the files. `quality` is Brotli's (0 to 11).
std::expected<Packed, std::string> pack(std::vector<File> files, const std::vector<std::string>& pages,
                                        int quality = 11);

// The C++ source of the tables (it defines assets::builtin_tables) and the assembly source
// that links the blob file in.
std::string table_source(const Packed& packed);
std::string blob_assembly(const std::filesystem::path& blob_file);

// Writes assets_table.cpp, assets_blob.S and assets_blob.bin into `dir`, each through a
// temporary sibling and a rename.
std::expected<void, std::string> write_outputs(const Packed& packed, const std::filesystem::path& dir);

// A store reading straight from a pack (it keeps the pack alive).
std::shared_ptr<const AssetStore> to_store(Packed packed);

}  // namespace assets::pack
