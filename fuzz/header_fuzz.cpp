// The arguments header of the raw-body commands: decoding and the records read from it.
#include <array>
#include <cstdint>
#include <string>

#include "commands.h"
#include "shell/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static constexpr std::array<std::string_view, 3> fields = {"grantId", "taskId", "path"};
  static constexpr std::array<std::string_view, 1> save_fields = {"name"};
  shell::Headers headers;
  headers.add("X-Talven-Args", text);
  (void)commands::read_args_header(headers, fields);
  (void)commands::parse_header_record(text, fields);
  if (auto decoded = commands::percent_decode_args(text)) {
    (void)commands::parse_header_record(*decoded, fields);
    (void)commands::parse_write_bytes_args(*decoded);
    (void)commands::parse_header_record(*decoded, save_fields);
  }
  return 0;
}
