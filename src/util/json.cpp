#include "util/json.h"

#include <charconv>
#include <unordered_set>
#include <vector>

namespace jsonx {
namespace {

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
  bool string(string_t& v) override { return add(Json(std::move(v))); }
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
        case Duplicates::Refuse:
          return fail("duplicate field `" + k + "`");
        case Duplicates::LaterWins:
          f.replace = true;
          break;
        case Duplicates::Flag:
          if (!top) doc_.dup_in.try_emplace(top_key_, k);
          f.skip = true;
          break;
      }
    }
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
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
  std::vector<Frame> frames_;
  Document doc_;
  std::string top_key_;
  std::string error_;
};

}  // namespace

std::expected<Document, std::string> parse(std::string_view text, const Options& opts) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected("a byte-order mark is not allowed");
  }
  // The underlying lexer takes a NUL byte for the end of the input, which would let anything
  // after it through. Valid JSON never holds a raw NUL: it is refused where it stands, as text
  // after the value is.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("invalid JSON at byte " + std::to_string(nul + 1));
  }
  StrictSax sax(opts);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::unexpected(sax.take_error());
  return sax.take();
}

std::expected<Json, std::string> parse_record(std::string_view text) {
  auto d = parse(text, Options{});
  if (!d) return std::unexpected(d.error());
  return std::move(d->value);
}

std::expected<Json, std::string> parse_map(std::string_view text) {
  Options o;
  o.top = Duplicates::LaterWins;
  auto d = parse(text, o);
  if (!d) return std::unexpected(d.error());
  return std::move(d->value);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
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
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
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
