// The one strict JSON reader of the program, and the writer helpers.
//
// nlohmann's own parser skips a byte-order mark and keeps the last of two equal keys without a
// word; our records must refuse both, so every document is read through a SAX handler here.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace jsonx {

using Json = nlohmann::ordered_json;

// What a repeated key in an object means.
enum class Duplicates {
  Refuse,     // the document is invalid (records)
  LaterWins,  // the later value replaces the earlier one (objects used as maps)
  Flag,       // the first value stays and the repetition is noted against the top-level key
};

struct Options {
  Duplicates top = Duplicates::Refuse;     // keys of the outermost object
  Duplicates nested = Duplicates::Refuse;  // keys of every object inside it
  std::size_t max_depth = 128;
};

struct Document {
  Json value;
  // With Duplicates::Flag: top-level key -> the first key repeated somewhere inside its value.
  std::unordered_map<std::string, std::string> dup_in;
};

// Reads exactly one JSON value surrounded by nothing but white space. Refuses a leading
// byte-order mark, comments, text after the value, a raw NUL byte anywhere, invalid UTF-8 and
// nesting deeper than max_depth. The error is a short English description.
std::expected<Document, std::string> parse(std::string_view text, const Options& opts);

// A record: repeated keys refused at every level.
std::expected<Json, std::string> parse_record(std::string_view text);
// An object used as a map of records: a repeated outer key keeps the later value, a repeated
// key inside a record is refused.
std::expected<Json, std::string> parse_map(std::string_view text);

// Compact text; invalid UTF-8 in strings is replaced, so writing never throws.
std::string dump(const Json& j);
// Two-space indent, ": " between key and value, no final newline; "[]" and "{}" when empty.
std::string dump_pretty(const Json& j);

// Describes a value the way argument rejections quote what was sent.
std::string describe(const Json& j);

// Reads an unsigned integer without conversion: only a JSON integer from 0 to max passes
// (1.0, 1e0, -1 and -0 do not).
std::expected<std::uint64_t, std::string> as_unsigned(const Json& j, std::uint64_t max, std::string_view expected_name);

}  // namespace jsonx
