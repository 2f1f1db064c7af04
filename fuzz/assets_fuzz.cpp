// A request path to the built-in pages' origin.
#include <cstdint>
#include <string_view>

#include "config/context.h"
#include "lib.h"
#include "shell/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  static const config::GeneratedContext context = lib::build_context(assets::builtin());
  (void)assets::content_type(path);
  const assets::Response r = assets::serve(context, path);
  if (r.status < 100 || r.status > 599) __builtin_trap();
  return 0;
}
