#include "shell/args.h"

#include <limits>

namespace shell::args {
namespace {

std::string type_error(const jsonx::Json& v, std::string_view expected) {
  return "invalid type: " + jsonx::describe(v) + ", expected " + std::string(expected);
}

// Missing and null both fail for a required argument; both are "none" for an optional one.
Arg<const jsonx::Json*> present(const Request& req, std::string_view key) {
  auto v = lookup(req, key);
  if (!v) return v;
  if (*v == nullptr) {
    return std::unexpected(invalid(req.cmd, key, "command " + req.cmd + " missing required key " + std::string(key)));
  }
  return v;
}

template <class T, class F>
Arg<std::optional<T>> optional_of(const Request& req, std::string_view key, F&& read) {
  TV_TRY(v, lookup(req, key));
  if (v == nullptr || (v)->is_null()) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return std::unexpected(invalid(req.cmd, key, r.error()));
  return std::optional<T>(std::move(*r));
}

template <class T, class F>
Arg<T> required_of(const Request& req, std::string_view key, F&& read) {
  TV_TRY(v, present(req, key));
  auto r = read(*v);
  if (!r) return std::unexpected(invalid(req.cmd, key, r.error()));
  return std::move(*r);
}

std::expected<std::string, std::string> read_string(const jsonx::Json& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const jsonx::Json& v) {
  if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::vector<std::string>, std::string> read_list(const jsonx::Json& v) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(type_error(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string invalid(std::string_view cmd, std::string_view key, std::string_view reason) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += cmd;
  s += "`: ";
  s += reason;
  return s;
}

Arg<const jsonx::Json*> lookup(const Request& req, std::string_view key) {
  if (std::holds_alternative<RawBody>(req.payload)) {
    return std::unexpected(invalid(req.cmd, key,
                                   "command " + req.cmd + " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
  }
  const auto& body = std::get<JsonArgs>(req.payload).value;
  if (!body.is_object()) return nullptr;
  auto it = body.find(std::string(key));
  if (it == body.end()) return nullptr;
  return &*it;
}

Arg<const jsonx::Json*> required(const Request& req, std::string_view key) { return present(req, key); }

Arg<std::string> string(const Request& req, std::string_view key) {
  return required_of<std::string>(req, key, read_string);
}

Arg<std::string> take_string(Request& req, std::string_view key) {
  TV_TRY(v, present(req, key));
  if (!v->is_string()) return std::unexpected(invalid(req.cmd, key, type_error(*v, "a string")));
  auto& body = std::get<JsonArgs>(req.payload).value;
  return std::move(body.find(std::string(key))->get_ref<std::string&>());
}

Arg<std::optional<std::string>> opt_string(const Request& req, std::string_view key) {
  return optional_of<std::string>(req, key, read_string);
}

Arg<bool> boolean(const Request& req, std::string_view key) { return required_of<bool>(req, key, read_bool); }

Arg<std::optional<bool>> opt_bool(const Request& req, std::string_view key) {
  return optional_of<bool>(req, key, read_bool);
}

Arg<std::uint64_t> u64(const Request& req, std::string_view key) {
  return required_of<std::uint64_t>(req, key, [](const jsonx::Json& v) {
    return jsonx::as_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  });
}

Arg<std::uint64_t> usize(const Request& req, std::string_view key) {
  static_assert(sizeof(std::size_t) == 8);
  return required_of<std::uint64_t>(req, key, [](const jsonx::Json& v) {
    return jsonx::as_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
  });
}

Arg<std::uint32_t> u32(const Request& req, std::string_view key) {
  return required_of<std::uint32_t>(req, key, [](const jsonx::Json& v) -> std::expected<std::uint32_t, std::string> {
    TV_TRY(r, jsonx::as_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
    return static_cast<std::uint32_t>(r);
  });
}

Arg<std::vector<std::string>> string_list(const Request& req, std::string_view key) {
  return required_of<std::vector<std::string>>(req, key, read_list);
}

std::optional<std::string> expect_string(const jsonx::Json& v) {
  if (v.is_string()) return std::nullopt;
  return type_error(v, "a string");
}

const std::string* duplicate_in(const Request& req, std::string_view key) {
  const auto* body = std::get_if<JsonArgs>(&req.payload);
  if (!body) return nullptr;
  auto it = body->dup_in.find(std::string(key));
  return it == body->dup_in.end() ? nullptr : &it->second;
}

std::expected<std::vector<jsonx::Json>, std::string> read_record(const jsonx::Json& value, const RecordSpec& spec,
                                                                 const FieldCheck& check,
                                                                 const std::string* duplicate) {
  const std::size_t n = spec.fields.size();
  std::vector<jsonx::Json> out(n);
  if (value.is_array()) {
    if (value.size() < n) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(spec.name) + " with " + std::to_string(n) + " elements");
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (auto why = check(i, value[i])) return std::unexpected(*why);
      out[i] = value[i];
    }
    if (value.size() > n) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return out;
  }
  if (!value.is_object()) {
    return std::unexpected(type_error(value, "struct " + std::string(spec.name)));
  }
  std::vector<bool> seen(n, false);
  for (const auto& [k, v] : value.items()) {
    std::size_t idx = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (spec.fields[i] == k) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      if (!spec.deny_unknown) continue;
      std::string expected;
      for (std::size_t i = 0; i < n; ++i) {
        expected += (i == 0 ? "`" : ", `");
        expected += spec.fields[i];
        expected += "`";
      }
      return std::unexpected("unknown field `" + k + "`, expected one of " + expected);
    }
    if (auto why = check(idx, v)) return std::unexpected(*why);
    out[idx] = v;
    seen[idx] = true;
  }
  if (duplicate) {
    for (std::size_t i = 0; i < n; ++i) {
      if (spec.fields[i] == *duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    }
    if (spec.deny_unknown) return std::unexpected("duplicate field `" + *duplicate + "`");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i]) return std::unexpected("missing field `" + std::string(spec.fields[i]) + "`");
  }
  return out;
}

}  // namespace shell::args
