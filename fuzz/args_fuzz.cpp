// A command body as the shell reads it, then every kind of argument reader over it.
#include <cstdint>
#include <string_view>

#include "shell/args.h"
#include "shell/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = shell::parse_json_body(text);
  if (!body) return 0;
  shell::Request req;
  req.cmd = "fuzz";
  req.payload = std::move(*body);
  namespace args = shell::args;
  for (std::string_view key : {"name", "path", "flag", "n", "list", "record"}) {
    (void)args::lookup(req, key);
    (void)args::required(req, key);
    (void)args::string(req, key);
    (void)args::opt_string(req, key);
    (void)args::boolean(req, key);
    (void)args::opt_bool(req, key);
    (void)args::u64(req, key);
    (void)args::usize(req, key);
    (void)args::u32(req, key);
    (void)args::string_list(req, key);
    if (auto value = args::lookup(req, key); value && *value) {
      const args::RecordSpec spec{"FuzzRecord", {"grantId", "label", "right"}, true};
      (void)args::read_record(
          **value, spec, [](std::size_t, const jsonx::Json& v) { return args::expect_string(v); },
          args::duplicate_in(req, key));
    }
  }
  return 0;
}
