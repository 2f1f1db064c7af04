#include "store_tables.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <brotli/encode.h>
#include <sodium.h>

#include "util/hash.h"

namespace assets::pack {
namespace {

namespace fs = std::filesystem;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_script(std::string_view path) { return ends_with(path, ".js") || ends_with(path, ".mjs"); }

std::string_view extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

BrotliEncoderMode mode_for(std::string_view path) {
  static constexpr std::string_view kText[] = {"html", "htm", "js",  "mjs", "css",         "json", "map",
                                               "svg",  "txt", "xml", "md",  "webmanifest", "csv"};
  static constexpr std::string_view kFont[] = {"woff", "woff2", "ttf", "otf"};
  const std::string_view ext = extension(path);
  if (std::find(std::begin(kText), std::end(kText), ext) != std::end(kText)) return BROTLI_MODE_TEXT;
  if (std::find(std::begin(kFont), std::end(kFont), ext) != std::end(kFont)) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

std::expected<std::string, std::string> compress(std::string_view bytes, std::string_view path, int quality) {
  // A larger window only pays off for files larger than the default one.
  const int window = bytes.size() > (std::size_t{1} << 22) ? BROTLI_MAX_WINDOW_BITS : BROTLI_DEFAULT_WINDOW;
  std::size_t bound = BrotliEncoderMaxCompressedSize(bytes.size());
  if (bound == 0) bound = bytes.size() + 1024;
  std::string out(bound, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, window, mode_for(path), bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected("Brotli could not compress " + std::string(path));
  }
  out.resize(size);
  return out;
}

// The text as a C++ string literal. Octal escapes stop after three digits, so a digit that
// follows one can never be read as part of it.
std::string literal(std::string_view text) {
  std::string out = "std::string_view(\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 0x20 && c < 0x7F) && c != '"' && c != '\\' && c != '?';
    if (plain) {
      out.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\", " + std::to_string(text.size()) + ")";
  return out;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + tmp.string() + ": " + std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected("cannot rename " + tmp.string() + ": " + ec.message());
  return {};
}

}  // namespace

std::expected<std::vector<File>, std::string> collect(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(root.string() + " is not a folder");
  std::vector<File> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::unexpected("cannot read " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot read " + root.string() + ": " + ec.message());
    const fs::directory_entry& entry = *it;
    if (entry.is_directory(ec)) {
      // A linked folder is not walked: it could lead outside the web folder or round in a loop.
      if (entry.is_symlink(ec)) {
        return std::unexpected(entry.path().string() + " is a link to a folder; put the folder itself there");
      }
      continue;
    }
    if (!entry.is_regular_file(ec)) {
      return std::unexpected(entry.path().string() + " is neither a file nor a folder");
    }
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) return std::unexpected("cannot open " + entry.path().string() + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read " + entry.path().string());
    files.push_back(File{"/" + entry.path().lexically_relative(root).generic_string(), std::move(bytes)});
  }
  if (ec) return std::unexpected("cannot read " + root.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

std::string csp_hash(std::string_view bytes) {
  const hashing::Digest d = hashing::sha256(bytes);
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d.data(), d.size(), sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const auto end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (!starts_with_ci(html, i + 1, "script") ||
        (i + 7 < html.size() && !is_space(html[i + 7]) && html[i + 7] != '>' && html[i + 7] != '/')) {
      ++i;
      continue;
    }
    // Attributes up to the closing ">", minding quoted values.
    std::size_t p = i + 7;
    bool has_src = false;
    bool closed = false;
    while (p < html.size()) {
      while (p < html.size() && (is_space(html[p]) || html[p] == '/')) ++p;
      if (p >= html.size()) break;
      if (html[p] == '>') {
        closed = true;
        ++p;
        break;
      }
      const std::size_t name_start = p;
      while (p < html.size() && !is_space(html[p]) && html[p] != '=' && html[p] != '>' && html[p] != '/') ++p;
      std::string name;
      for (std::size_t k = name_start; k < p; ++k) name.push_back(lower(html[k]));
      if (name == "src") has_src = true;
      while (p < html.size() && is_space(html[p])) ++p;
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && is_space(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          const char quote = html[p];
          const auto end = html.find(quote, p + 1);
          p = end == std::string_view::npos ? html.size() : end + 1;
        } else {
          while (p < html.size() && !is_space(html[p]) && html[p] != '>') ++p;
        }
      }
    }
    if (!closed) break;
    std::size_t end = p;
    while (end < html.size() && !(html[end] == '<' && starts_with_ci(html, end + 1, "/script"))) ++end;
    if (!has_src && end > p) out.emplace_back(html.substr(p, end - p));
    i = end;
  }
  return out;
}

std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string_view>& keys) {
  const std::size_t n = keys.size();
  if (n >= kEmptySlot) return std::unexpected(std::string("too many files for the asset table"));
  {
    std::vector<std::string_view> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      return std::unexpected(std::string("the same path was given twice"));
    }
  }
  // A load of at most 0.8 and about two keys per bucket keep the search short.
  const std::size_t slot_count = std::bit_ceil(std::max<std::size_t>(1, n + n / 4));
  const std::size_t bucket_count = std::max<std::size_t>(1, (n + 1) / 2);
  constexpr std::uint32_t kMaxDisplacement = 1u << 22;

  for (std::uint64_t attempt = 0; attempt < 64; ++attempt) {
    PerfectHash ph;
    ph.seed = mix64(0x7461'6c76'656e'6d69ull + attempt);
    std::vector<std::uint64_t> hashes(n);
    std::vector<std::vector<std::size_t>> members(bucket_count);
    for (std::size_t k = 0; k < n; ++k) {
      hashes[k] = path_hash(keys[k], ph.seed);
      members[bucket_of(hashes[k], bucket_count)].push_back(k);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

    ph.buckets.assign(bucket_count, 0);
    ph.slots.assign(slot_count, kEmptySlot);
    bool placed_all = true;
    std::vector<std::size_t> taken;
    for (std::size_t b : order) {
      if (members[b].empty()) break;
      bool placed = false;
      for (std::uint32_t d = 0; d < kMaxDisplacement && !placed; ++d) {
        taken.clear();
        bool fits = true;
        for (std::size_t k : members[b]) {
          const std::size_t s = slot_of(hashes[k], d, slot_count);
          if (ph.slots[s] != kEmptySlot || std::find(taken.begin(), taken.end(), s) != taken.end()) {
            fits = false;
            break;
          }
          taken.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < taken.size(); ++j) {
          ph.slots[taken[j]] = static_cast<std::uint32_t>(members[b][j]);
        }
        ph.buckets[b] = d;
        placed = true;
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return ph;
  }
  return std::unexpected(std::string("no perfect hash was found for the paths"));
}

std::expected<Packed, std::string> pack(std::vector<File> files, const std::vector<std::string>& pages, int quality) {
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  for (const File& f : files) {
    if (f.path.empty() || f.path.front() != '/') return std::unexpected("path without a leading \"/\": " + f.path);
  }

  Packed out;
  for (const std::string& page : pages) {
    auto it = std::lower_bound(files.begin(), files.end(), page,
                               [](const File& f, const std::string& p) { return f.path < p; });
    if (it == files.end() || it->path != page) {
      return std::unexpected("the entry page " + page + " is not in the web folder");
    }
    std::vector<std::string> hashes;
    for (const std::string& script : inline_scripts(it->bytes)) hashes.push_back(csp_hash(script));
    out.pages.emplace_back(page, std::move(hashes));
  }

  for (File& f : files) {
    if (is_script(f.path)) out.script_hashes.push_back(csp_hash(f.bytes));
    auto stream = compress(f.bytes, f.path, quality);
    if (!stream) return std::unexpected(stream.error());
    out.entries.push_back(PackedEntry{std::move(f.path), out.blob.size(), stream->size(), f.bytes.size()});
    out.blob += *stream;
    std::string().swap(f.bytes);
  }
  std::sort(out.script_hashes.begin(), out.script_hashes.end());

  std::vector<std::string_view> keys;
  keys.reserve(out.entries.size());
  for (const PackedEntry& e : out.entries) keys.push_back(e.path);
  auto ph = build_perfect_hash(keys);
  if (!ph) return std::unexpected(ph.error());
  out.seed = ph->seed;
  out.buckets = std::move(ph->buckets);
  out.slots = std::move(ph->slots);
  return out;
}

std::string table_source(const Packed& p) {
  std::string s;
  s += "// Generated by the asset packer from the web folder; do not edit.\n";
  s += "#include <array>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n";
  s += "#include \"shell/assets.h\"\n\n";
  s += "extern \"C\" const unsigned char talvenmir_asset_blob[];\n\n";
  s += "namespace assets {\nnamespace {\n\n";
  s += "constexpr std::size_t kBlobSize = " + std::to_string(p.blob.size()) + "u;\n";
  char seed[40];
  std::snprintf(seed, sizeof seed, "0x%016llxull", static_cast<unsigned long long>(p.seed));
  s += std::string("constexpr std::uint64_t kSeed = ") + seed + ";\n\n";

  auto array = [&](const std::string& type, const std::string& name, std::size_t count, auto&& each) {
    s += "constexpr std::array<" + type + ", " + std::to_string(count) + "> " + name;
    if (count == 0) {
      s += "{};\n\n";
      return;
    }
    s += " = {{\n";
    for (std::size_t i = 0; i < count; ++i) s += "    " + each(i) + ",\n";
    s += "}};\n\n";
  };
  array("Entry", "kEntries", p.entries.size(), [&](std::size_t i) {
    const PackedEntry& e = p.entries[i];
    return "Entry{" + literal(e.path) + ", " + std::to_string(e.offset) + "u, " + std::to_string(e.compressed) + "u, " +
           std::to_string(e.size) + "u}";
  });
  array("std::uint32_t", "kBuckets", p.buckets.size(),
        [&](std::size_t i) { return std::to_string(p.buckets[i]) + "u"; });
  array("std::uint32_t", "kSlots", p.slots.size(), [&](std::size_t i) { return std::to_string(p.slots[i]) + "u"; });
  array("std::string_view", "kScriptHashes", p.script_hashes.size(),
        [&](std::size_t i) { return literal(p.script_hashes[i]); });
  for (std::size_t k = 0; k < p.pages.size(); ++k) {
    const auto& hashes = p.pages[k].second;
    array("std::string_view", "kPage" + std::to_string(k), hashes.size(),
          [&](std::size_t i) { return literal(hashes[i]); });
  }
  array("PageHashes", "kPages", p.pages.size(), [&](std::size_t k) {
    return "PageHashes{" + literal(p.pages[k].first) + ", std::span<const std::string_view>(kPage" + std::to_string(k) +
           ")}";
  });

  s += "}  // namespace\n\n";
  s += "Tables builtin_tables() {\n";
  s += "  return Tables{std::span<const unsigned char>(talvenmir_asset_blob, kBlobSize), kEntries, kBuckets, "
       "kSlots, kSeed, kScriptHashes, kPages};\n";
  s += "}\n\n}  // namespace assets\n";
  return s;
}

std::string blob_assembly(const fs::path& blob_file) {
  std::string quoted;
  for (char c : blob_file.string()) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  std::string s;
  s += "/* Generated by the asset packer; do not edit. */\n";
  s += "\t.section .rodata.talvenmir_asset_blob,\"a\",@progbits\n";
  s += "\t.balign 64\n";
  s += "\t.globl talvenmir_asset_blob\n";
  s += "\t.hidden talvenmir_asset_blob\n";
  s += "\t.type talvenmir_asset_blob, @object\n";
  s += "talvenmir_asset_blob:\n";
  s += "\t.incbin \"" + quoted + "\"\n";
  // One byte more, so the symbol is never empty.
  s += "\t.byte 0\n";
  s += "\t.size talvenmir_asset_blob, . - talvenmir_asset_blob\n";
  s += "\t.section .note.GNU-stack,\"\",@progbits\n";
  return s;
}

std::expected<void, std::string> write_outputs(const Packed& packed, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  const fs::path blob = fs::absolute(dir / "assets_blob.bin", ec);
  if (ec) return std::unexpected("cannot name " + (dir / "assets_blob.bin").string() + ": " + ec.message());
  if (auto r = write_file(blob, packed.blob); !r) return r;
  if (auto r = write_file(dir / "assets_blob.S", blob_assembly(blob)); !r) return r;
  return write_file(dir / "assets_table.cpp", table_source(packed));
}

}  // namespace assets::pack
