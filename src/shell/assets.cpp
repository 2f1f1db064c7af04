#include "shell/assets.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include <brotli/decode.h>

#include "util/text.h"

namespace assets {

AssetStore::AssetStore(Tables tables) : tables_(tables) {
  if (tables_.buckets.empty()) throw std::logic_error("asset table without buckets");
  if (tables_.slots.empty() || !std::has_single_bit(tables_.slots.size())) {
    throw std::logic_error("asset table whose slot count is not a power of two");
  }
  for (std::uint32_t index : tables_.slots) {
    if (index != kEmptySlot && index >= tables_.entries.size()) {
      throw std::logic_error("asset table slot out of range");
    }
  }
  for (const Entry& e : tables_.entries) {
    if (e.offset > tables_.blob.size() || e.compressed > tables_.blob.size() - e.offset) {
      throw std::logic_error("asset entry outside the blob");
    }
  }
}

const Entry* AssetStore::find(std::string_view path) const {
  const std::uint64_t h = path_hash(path, tables_.seed);
  const std::uint32_t d = tables_.buckets[bucket_of(h, tables_.buckets.size())];
  const std::uint32_t index = tables_.slots[slot_of(h, d, tables_.slots.size())];
  if (index == kEmptySlot) return nullptr;
  const Entry& e = tables_.entries[index];
  return e.path == path ? &e : nullptr;
}

std::optional<std::string> AssetStore::decompress(const Entry& entry) const {
  std::optional<std::string> out(std::in_place);
  bool ok = false;
  // The recorded size is exact, so the stream decodes straight into the answer; a stream that
  // would produce more or fewer bytes is refused rather than cut short.
  // The buffer may come larger than asked (libstdc++ 12 passes the grown capacity), so the
  // recorded size is used, not the length handed to the callback.
  const std::size_t want = entry.size;
  out->resize_and_overwrite(want, [&](char* buf, std::size_t) {
    std::size_t decoded = want;
    const auto result = BrotliDecoderDecompress(entry.compressed, tables_.blob.data() + entry.offset, &decoded,
                                                reinterpret_cast<std::uint8_t*>(buf));
    ok = result == BROTLI_DECODER_RESULT_SUCCESS && decoded == want;
    return ok ? want : 0;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> AssetStore::read(std::string_view path) const {
  const Entry* e = find(path);
  if (!e) return std::nullopt;
  return decompress(*e);
}

std::optional<std::span<const std::string_view>> AssetStore::page_hashes(std::string_view page) const {
  for (const PageHashes& p : tables_.pages) {
    if (p.page == page) return p.hashes;
  }
  return std::nullopt;
}

std::shared_ptr<const AssetStore> builtin() {
  static const std::shared_ptr<const AssetStore> store = std::make_shared<const AssetStore>(builtin_tables());
  return store;
}

// ---- The asset responder ----

namespace {

// The path part of a request, percent-decoded; nothing for a broken escape.
std::optional<std::string> decode_path(std::string_view raw) {
  return text::percent_decode_strict(raw.substr(0, raw.find_first_of("?#")));
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_html(std::string_view path) {
  const std::string_view ext = extension_of(path);
  return text::ascii_iequals(ext, "html") || text::ascii_iequals(ext, "htm");
}

Response not_found() {
  Response r;
  r.status = 404;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = "Not found";
  return r;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view content_type(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"pdf", "application/pdf"},
  };
  const std::string_view ext = extension_of(path);
  for (const Type& t : kTypes) {
    if (text::ascii_iequals(t.ext, ext)) return t.type;
  }
  return "application/octet-stream";
}

const config::Policy& active_policy(const config::AppConfig& config) {
#ifdef TALVENMIR_DEV_SERVER
  return config.dev_csp;
#else
  return config.csp;
#endif
}

std::string page_policy(const config::Policy& policy, std::span<const std::string> exempt,
                        std::span<const std::string_view> script_hashes, std::span<const std::string_view> page_hashes,
                        std::string_view nonce) {
  std::string out;
  for (const config::Directive& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    std::string sources = d.sources;
    const bool is_exempt = std::find(exempt.begin(), exempt.end(), d.name) != exempt.end();
    if (d.name == "script-src" && !is_exempt) {
      auto add = [&](std::string_view source) {
        if (!sources.empty()) sources += ' ';
        sources += source;
      };
      for (std::string_view h : script_hashes) add(h);
      for (std::string_view h : page_hashes) add(h);
      if (!nonce.empty()) add("'nonce-" + std::string(nonce) + "'");
    }
    if (!sources.empty()) {
      out += ' ';
      out += sources;
    }
  }
  return out;
}

Response serve(const AssetStore& store, const config::Policy& policy, std::span<const std::string> exempt,
               std::string_view request_path) {
  auto path = decode_path(request_path);
  if (!path) return not_found();
  if (path->empty() || *path == "/") *path = "/index.html";

  const Entry* entry = store.find(*path);
  if (!entry) return not_found();
  auto body = store.decompress(*entry);
  if (!body) {
    Response r;
    r.status = 500;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = "The page could not be read";
    return r;
  }

  Response r;
  r.headers.emplace_back("Content-Type", std::string(content_type(*path)));
  if (is_html(*path)) {
    auto own = store.page_hashes(*path).value_or(std::span<const std::string_view>{});
    r.headers.emplace_back("Content-Security-Policy", page_policy(policy, exempt, store.script_hashes(), own));
  }
  r.body = std::move(*body);
  return r;
}

Response serve(const config::GeneratedContext& context, std::string_view request_path) {
  if (!context.assets) return not_found();
  return serve(*context.assets, active_policy(context.config), context.config.csp_exempt, request_path);
}

}  // namespace assets
