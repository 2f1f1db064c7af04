#include "util/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "errors.h"
#include "util/text.h"

namespace jsonx {
namespace {

// A string value of the document read ahead of the parser: the parser's reading goes a character
// at a time, which is most of the cost of a document that carries a file's content.
struct LongString {
  std::size_t ordinal;  // among the document's string values (keys not counted), in order
  std::string value;
};

constexpr std::size_t kLongDocument = 65536;  // smaller documents are read as they are
constexpr std::size_t kLongString = 1024;

bool has_control(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte at or below 0x1f is its own minimum with 0x1f.
  const __m128i limit = _mm_set1_epi8(0x1f);
  for (; i + 32 <= s.size(); i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 16));
    const __m128i low =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(a, limit), a), _mm_cmpeq_epi8(_mm_min_epu8(b, limit), b));
    if (_mm_movemask_epi8(low) != 0) return true;
  }
#endif
  // Eight bytes at a time: a byte below 0x20 borrows from its top bit when 0x20 is taken from
  // it, where no byte of 0x80 or more has that bit clear.
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kTops = 0x8080808080808080u;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w - kOnes * 0x20) & ~w & kTops) return true;
  }
  return std::any_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The decoded content of a string literal's inside, when it holds only what is plainly valid:
// no control character, valid UTF-8, and escapes other than \u (which the parser is left to judge).
std::optional<std::string> plain_string(std::string_view inside) {
  if (has_control(inside) || !text::valid_utf8(inside)) return std::nullopt;
  std::string out;
  out.reserve(inside.size());
  std::size_t i = 0;
  while (i < inside.size()) {
    const void* b = std::memchr(inside.data() + i, '\\', inside.size() - i);
    const std::size_t at = b ? static_cast<std::size_t>(static_cast<const char*>(b) - inside.data()) : inside.size();
    out.append(inside, i, at - i);
    if (at == inside.size()) break;
    switch (at + 1 < inside.size() ? inside[at + 1] : 0) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return std::nullopt;
    }
    i = at + 2;
  }
  return out;
}

// Takes the long plain string values out of a document, leaving "" in their place. Only the
// places of strings are looked for: the parser still reads and judges the whole structure, and
// the caller reads the original text again when that fails, so errors are reported as before.
std::optional<std::pair<std::string, std::vector<LongString>>> take_long_strings(std::string_view text) {
  std::vector<LongString> longs;
  std::string rest;
  std::size_t copied = 0, ordinal = 0, i = 0;
  for (;;) {
    const void* q = std::memchr(text.data() + i, '"', text.size() - i);
    if (!q) break;
    const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
    // The literal ends at the first quote that no backslash escapes.
    std::size_t j = open + 1;
    const char* quote = static_cast<const char*>(std::memchr(text.data() + j, '"', text.size() - j));
    for (;;) {
      if (!quote) return std::nullopt;  // no end: not a document the shortcut can read
      const std::size_t end = static_cast<std::size_t>(quote - text.data());
      const void* b = std::memchr(text.data() + j, '\\', end - j);
      if (!b) break;
      j = static_cast<std::size_t>(static_cast<const char*>(b) - text.data()) + 2;  // past the escape
      if (j > end) {
        quote =
            j < text.size() ? static_cast<const char*>(std::memchr(text.data() + j, '"', text.size() - j)) : nullptr;
      }
    }
    const std::size_t close = static_cast<std::size_t>(quote - text.data());
    std::size_t after = close + 1;
    while (after < text.size() &&
           (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r')) {
      ++after;
    }
    const bool key = after < text.size() && text[after] == ':';
    if (!key) {
      const std::string_view inside = text.substr(open + 1, close - open - 1);
      if (inside.size() >= kLongString) {
        if (auto v = plain_string(inside)) {
          rest.append(text, copied, open + 1 - copied);
          copied = close;
          longs.push_back({ordinal, std::move(*v)});
        }
      }
      ++ordinal;
    }
    i = close + 1;
  }
  if (longs.empty()) return std::nullopt;
  rest.append(text, copied);
  return std::make_pair(std::move(rest), std::move(longs));
}

// Builds the document bottom-up: each open container is a frame; a finished one is moved into
// its parent.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(const Options& o) : opts_(o) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override {
    // A long string read ahead (see take_long_strings) stands in the text as "": its value comes here.
    if (next_long_ < longs_.size() && longs_[next_long_].ordinal == strings_seen_) {
      v = std::move(longs_[next_long_++].value);
    }
    ++strings_seen_;
    return add(Json(std::move(v)));
  }
  void set_long_strings(std::vector<LongString> longs) { longs_ = std::move(longs); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    const bool top = frames_.size() == 1;
    if (top) top_key_ = k;
    const Duplicates policy = top ? opts_.top : opts_.nested;
    if (!f.keys.insert(k).second) {
      switch (policy) {
        case Duplicates::Refuse: return fail("duplicate field `" + k + "`");
        case Duplicates::LaterWins: f.replace = true; break;
        case Duplicates::Flag:
          if (!top) doc_.dup_in.try_emplace(top_key_, k);
          f.skip = true;
          break;
      }
    }
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      error_ = "invalid JSON at byte " + std::to_string(position);
      (void)ex;
    }
    return false;
  }

  std::string take_error() { return error_.empty() ? "invalid JSON" : error_; }
  Document take() { return std::move(doc_); }

 private:
  struct Frame {
    Json value;
    std::unordered_set<std::string> keys;
    std::string pending_key;
    bool replace = false;  // the pending key repeats a key whose value the new one replaces
    bool skip = false;     // the pending key repeats a key whose first value stays
  };

  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  bool open(Json container) {
    if (frames_.size() >= opts_.max_depth) return fail("the JSON nests too deeply");
    frames_.push_back(Frame{std::move(container), {}, {}, false, false});
    return true;
  }

  bool close() {
    Json v = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(v));
  }

  bool add(Json v) {
    if (frames_.empty()) {
      doc_.value = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return true;
    }
    auto& obj = f.value.get_ref<Json::object_t&>();
    if (f.skip) {
      f.skip = false;
    } else if (f.replace) {
      f.replace = false;
      obj.find(f.pending_key)->second = std::move(v);
    } else {
      // Appending through the vector base keeps a body with many keys linear; the map's own
      // insert searches every key first.
      using Base = std::vector<std::pair<const std::string, Json>>;
      static_cast<Base&>(obj).emplace_back(std::move(f.pending_key), std::move(v));
    }
    return true;
  }

  Options opts_;
  std::vector<LongString> longs_;
  std::size_t next_long_ = 0, strings_seen_ = 0;
  std::vector<Frame> frames_;
  Document doc_;
  std::string top_key_;
  std::string error_;
};

bool run_parser(std::string_view text, StrictSax& sax) {
  try {
    return Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::expected<Document, std::string> parse(std::string_view text, const Options& opts) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected("a byte-order mark is not allowed");
  }
  // The underlying lexer takes a NUL byte for the end of the input, which would let anything
  // after it through. Valid JSON never holds a raw NUL: it is refused where it stands, as text
  // after the value is.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("invalid JSON at byte " + std::to_string(nul + 1));
  }
  if (text.size() >= kLongDocument) {
    if (auto taken = take_long_strings(text)) {
      StrictSax sax(opts);
      sax.set_long_strings(std::move(taken->second));
      if (run_parser(taken->first, sax)) return sax.take();
      // The text as it was is read again below, for the error it gives.
    }
  }
  StrictSax sax(opts);
  if (!run_parser(text, sax)) return std::unexpected(sax.take_error());
  return sax.take();
}

std::expected<Json, std::string> parse_record(std::string_view text) {
  TV_TRY(d, parse(text, Options{}));
  return std::move(d.value);
}

std::expected<Json, std::string> parse_map(std::string_view text) {
  Options o;
  o.top = Duplicates::LaterWins;
  TV_TRY(d, parse(text, o));
  return std::move(d.value);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, j.get<double>());
      std::string s(buf, r.ptr);
      if (s.find_first_of(".eE") == std::string::npos && s.find_first_of("0123456789") != std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case Json::value_t::string: {
      // A huge string sent in the wrong place must not come back whole in the rejection.
      const auto& s = j.get_ref<const std::string&>();
      std::string shown = s.size() > 64 ? s.substr(0, 64) + "..." : s;
      return "string " + dump(Json(shown));
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<std::uint64_t, std::string> as_unsigned(const Json& j, std::uint64_t max,
                                                      std::string_view expected_name) {
  if (j.is_number_unsigned()) {
    std::uint64_t v = j.get<std::uint64_t>();
    if (v <= max) return v;
    return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected " +
                           std::string(expected_name));
  }
  if (j.is_number_integer()) {
    return std::unexpected("invalid value: " + describe(j) + ", expected " + std::string(expected_name));
  }
  return std::unexpected("invalid type: " + describe(j) + ", expected " + std::string(expected_name));
}

}  // namespace jsonx
