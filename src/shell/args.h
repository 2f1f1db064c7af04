// Reading one command argument at a time, with the shell's plain-text rejections.
//
// Each reader looks up only its own key. A failure is the text the page receives as a JSON
// string; it is never turned into a BridgeError.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/ipc.h"

namespace shell::args {

template <class T>
using Arg = std::expected<T, std::string>;

// "invalid args `{key}` for command `{cmd}`: {reason}"
std::string invalid(std::string_view cmd, std::string_view key, std::string_view reason);

// The argument's JSON value: nullptr when the key is absent (or the body is not an object),
// and a rejection when the call carried a raw body.
Arg<const jsonx::Json*> lookup(const Request& req, std::string_view key);

Arg<std::string> string(const Request& req, std::string_view key);
// string, the value moved out of the request rather than copied (a large text is not held twice);
// the request's own value is left empty.
Arg<std::string> take_string(Request& req, std::string_view key);
Arg<std::optional<std::string>> opt_string(const Request& req, std::string_view key);
Arg<bool> boolean(const Request& req, std::string_view key);
Arg<std::optional<bool>> opt_bool(const Request& req, std::string_view key);
Arg<std::uint64_t> u64(const Request& req, std::string_view key);
Arg<std::uint64_t> usize(const Request& req, std::string_view key);
Arg<std::uint32_t> u32(const Request& req, std::string_view key);
Arg<std::vector<std::string>> string_list(const Request& req, std::string_view key);

// A required argument's value, for readers of records: a missing key is rejected here; null is
// left to the reader, which rejects it as a value of the wrong type.
Arg<const jsonx::Json*> required(const Request& req, std::string_view key);

// A record argument: an object with the named fields (unknown keys refused when deny_unknown),
// or an array of the values in field order. `check` tests one field's value and answers the
// reason it fails, if it does. Answers the values in field order.
struct RecordSpec {
  std::string_view name;  // "BoundRoot", "FolderRequestText" ...
  std::vector<std::string_view> fields;
  bool deny_unknown = true;
};
using FieldCheck = std::function<std::optional<std::string>(std::size_t field, const jsonx::Json& value)>;
std::expected<std::vector<jsonx::Json>, std::string> read_record(const jsonx::Json& value, const RecordSpec& spec,
                                                                 const FieldCheck& check, const std::string* duplicate);
// The repeated key noted inside this argument's value, if any.
const std::string* duplicate_in(const Request& req, std::string_view key);

// Reason texts for a field of the wrong kind.
std::optional<std::string> expect_string(const jsonx::Json& v);

// Managed state of one type, or the rejection that names the field and the command.
template <class T>
Arg<std::shared_ptr<T>> state(const Request& req, std::string_view field) {
  std::shared_ptr<T> s = req.app ? req.app->state().get<T>() : nullptr;
  if (!s) {
    return std::unexpected("state not managed for field `" + std::string(field) + "` on command `" + req.cmd + "`");
  }
  return s;
}

}  // namespace shell::args
