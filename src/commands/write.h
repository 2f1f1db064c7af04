// Task roots and writing files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "confine/roots.h"
#include "fsops/write.h"
#include "shell/ipc.h"
#include "util/json.h"

namespace commands {

// The largest body write_bytes takes.
inline constexpr std::uint64_t kWriteBytesLimit = 67'108'864;  // 64 MiB
// The request header that carries the arguments of the raw-body commands.
inline constexpr std::string_view kArgsHeader = "x-talven-args";

// The variant named exactly "edit" or "read_only".
std::optional<confine::AccessRight> match_access_right_variant(std::string_view name);
// An AccessRight argument: the variant's name, or an object whose one key names it with null as
// its value. The reason of the rejection otherwise.
std::expected<confine::AccessRight, std::string> read_access_right_value(const jsonx::Json& value);

// {"replaced": bool, "bytes": n}, in that order.
jsonx::Json serialize_write_result(const fsops::WriteResult& result);

// The arguments header of a raw-body command. Percent-decoding: "%XX" (hex digits of either
// case) gives that byte, every other byte is kept ("+" stays "+"); a short or non-hex escape, or
// a result that is not UTF-8, fails.
std::optional<std::string> percent_decode_args(std::string_view value);
// Reads the decoded text as a record of string fields: one JSON document (white space around it
// allowed), an object in which each field appears once (other keys ignored, whatever they hold)
// or an array of exactly the field values in order. The values in field order, or nullopt.
std::optional<std::vector<std::string>> parse_header_record(std::string_view decoded,
                                                            std::span<const std::string_view> fields);
// The whole header step: looked up in any letter case, every byte TAB or 0x20-0x7E, decoded,
// and read as the record. nullopt for any fault, which the command answers as one error.
std::optional<std::vector<std::string>> read_args_header(const shell::Headers& headers,
                                                         std::span<const std::string_view> fields);

struct WriteBytesArgs {
  std::string grant_id;
  std::string task_id;
  std::string path;
};
std::optional<WriteBytesArgs> parse_write_bytes_args(std::string_view decoded);

// bind_roots {taskId, roots: [{grantId, label, right}]} -> null
void bind_roots(shell::Request&& req);
// write_text {grantId, taskId, path, content} -> {replaced, bytes}
void write_text(shell::Request&& req);
// write_bytes: the content as the raw body, {grantId, taskId, path} in "x-talven-args"
// -> {replaced, bytes}
void write_bytes(shell::Request&& req);

}  // namespace commands
