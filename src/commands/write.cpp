// The commands bind_roots, write_text and write_bytes, and the arguments header of the
// raw-body commands.
#include <array>

#include "commands.h"
#include "confine.h"
#include "fsops.h"
#include "shell/args.h"
#include "util/text.h"

using confine::AccessRight;
using confine::BoundRoot;
using confine::Bridge;

namespace commands {
namespace {

using jsonx::Json;

constexpr std::array<std::string_view, 3> kWriteBytesFields = {"grantId", "taskId", "path"};

std::optional<BridgeError> check_raw_body(const shell::Request& req, std::uint64_t limit, const char* needs_raw) {
  const auto* raw = std::get_if<shell::RawBody>(&req.payload);
  if (!raw) return BridgeError("invalid", needs_raw);
  if (raw->length_seen > limit || raw->bytes.size() > limit) {
    return BridgeError("too_large", kTooLargeToSave);
  }
  return std::nullopt;
}

std::expected<BoundRoot, std::string> read_bound_root(const Json& value, const std::string* duplicate) {
  shell::args::RecordSpec spec{"BoundRoot", {"grantId", "label", "right"}, true};
  auto fields = shell::args::read_record(
      value, spec,
      [](std::size_t i, const Json& v) -> std::optional<std::string> {
        if (i < 2) return shell::args::expect_string(v);
        auto right = read_access_right_value(v);
        if (!right) return right.error();
        return std::nullopt;
      },
      duplicate);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  return BoundRoot{f[0].get<std::string>(), f[1].get<std::string>(), *read_access_right_value(f[2])};
}

std::expected<std::vector<BoundRoot>, std::string> read_roots_arg(const shell::Request& req) {
  TV_TRY(v, shell::args::required(req, "roots"));
  const Json& list = *v;
  if (!list.is_array()) {
    return std::unexpected(
        shell::args::invalid(req.cmd, "roots", "invalid type: " + jsonx::describe(list) + ", expected a sequence"));
  }
  const std::string* duplicate = shell::args::duplicate_in(req, "roots");
  std::vector<BoundRoot> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    auto root = read_bound_root(e, duplicate);
    if (!root) return std::unexpected(shell::args::invalid(req.cmd, "roots", root.error()));
    out.push_back(std::move(*root));
  }
  return out;
}

}  // namespace

// ---- access rights and answers ------------------------------------------------------------------

std::optional<AccessRight> match_access_right_variant(std::string_view name) {
  if (name == "edit") return AccessRight::edit;
  if (name == "read_only") return AccessRight::read_only;
  return std::nullopt;
}

std::expected<AccessRight, std::string> read_access_right_value(const Json& value) {
  auto unknown = [](std::string_view name) {
    return "unknown variant `" + std::string(name) + "`, expected `edit` or `read_only`";
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto r = match_access_right_variant(name)) return *r;
    return std::unexpected(unknown(name));
  }
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected("invalid value: map with " + std::to_string(value.size()) +
                             " entries, expected map with a single key");
    }
    auto r = match_access_right_variant(value.begin().key());
    if (!r) return std::unexpected(unknown(value.begin().key()));
    if (!value.begin().value().is_null()) {
      return std::unexpected("invalid type: " + jsonx::describe(value.begin().value()) + ", expected unit variant");
    }
    return *r;
  }
  return std::unexpected("invalid type: " + jsonx::describe(value) + ", expected enum AccessRight");
}

Json serialize_write_result(const fsops::WriteResult& result) {
  Json j = Json::object();
  j["replaced"] = result.replaced;
  j["bytes"] = result.bytes;
  return j;
}

// ---- the arguments header -----------------------------------------------------------------------

std::optional<std::string> percent_decode_args(std::string_view value) {
  auto out = text::percent_decode_strict(value);
  if (!out || !text::valid_utf8(*out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> parse_header_record(std::string_view decoded,
                                                            std::span<const std::string_view> fields) {
  // A repeated key of the record is a fault; inside values the record does not read, anything
  // valid goes.
  jsonx::Options opts;
  opts.top = jsonx::Duplicates::Refuse;
  opts.nested = jsonx::Duplicates::LaterWins;
  auto doc = jsonx::parse(decoded, opts);
  if (!doc) return std::nullopt;
  const Json& v = doc->value;
  std::vector<std::string> out(fields.size());
  if (v.is_array()) {
    if (v.size() != fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!v[i].is_string()) return std::nullopt;
      out[i] = v[i].get<std::string>();
    }
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = v.find(std::string(fields[i]));
    if (it == v.end() || !it->is_string()) return std::nullopt;
    out[i] = it->get<std::string>();
  }
  return out;
}

std::optional<std::vector<std::string>> read_args_header(const shell::Headers& headers,
                                                         std::span<const std::string_view> fields) {
  auto value = headers.get(kArgsHeader);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  auto decoded = percent_decode_args(*value);
  if (!decoded) return std::nullopt;
  return parse_header_record(*decoded, fields);
}

std::optional<WriteBytesArgs> parse_write_bytes_args(std::string_view decoded) {
  auto f = parse_header_record(decoded, kWriteBytesFields);
  if (!f) return std::nullopt;
  return WriteBytesArgs{std::move((*f)[0]), std::move((*f)[1]), std::move((*f)[2])};
}

// ---- commands -----------------------------------------------------------------------------------

void bind_roots(shell::Request&& req) {
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(roots, read_roots_arg(req));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), task_id = std::move(task_id), roots = std::move(roots)]() mutable -> Result<void> {
        return confine::bind_roots_task(*bridge, task_id, std::move(roots));
      });
}

void write_text(shell::Request&& req) {
  TV_ARG(grant_id, shell::args::string(req, "grantId"));
  TV_ARG(task_id, shell::args::string(req, "taskId"));
  TV_ARG(path, shell::args::string(req, "path"));
  TV_ARG(content, shell::args::take_string(req, "content"));
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), grant_id = std::move(grant_id), task_id = std::move(task_id), path = std::move(path),
       content = std::move(content)]() -> Result<fsops::WriteResult> {
        return fsops::write_text(*bridge, grant_id, task_id, path, content);
      },
      [](shell::Responder& r, const fsops::WriteResult& v) { r.resolve(serialize_write_result(v)); });
}

void write_bytes(shell::Request&& req) {
  TV_ARG(bridge, shell::args::state<Bridge>(req, "bridge"));
  // The size is judged before the header is even looked at.
  if (auto refused = check_raw_body(req, kWriteBytesLimit, kWriteNeedsRaw)) {
    req.responder.reject(*refused);
    return;
  }
  auto fields = read_args_header(req.headers, kWriteBytesFields);
  if (!fields) {
    req.responder.reject(BridgeError("invalid", kWriteNeedsArgs));
    return;
  }
  WriteBytesArgs args{std::move((*fields)[0]), std::move((*fields)[1]), std::move((*fields)[2])};
  std::vector<std::uint8_t> bytes = std::move(std::get<shell::RawBody>(req.payload).bytes);
  run_blocking(
      std::move(req),
      [bridge = std::move(bridge), args = std::move(args), bytes = std::move(bytes)]() -> Result<fsops::WriteResult> {
        const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return fsops::write_bytes(*bridge, args.grant_id, args.task_id, args.path, content);
      },
      [](shell::Responder& r, const fsops::WriteResult& v) { r.resolve(serialize_write_result(v)); });
}

}  // namespace commands
