// The URL parser, alone and against a base, and the serializer on what it parsed.
#include <cstdint>
#include <string_view>

#include "shell/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto base = url::parse("https://user:pw@app.talvenmir.eu:8443/a/b/c?q=1#f");
  for (const url::Url* b : {static_cast<const url::Url*>(nullptr), &*base}) {
    auto u = url::parse(text, b);
    if (!u) continue;
    const std::string out = url::serialize(*u);
    (void)url::serialize(*u, true);
    // What the serializer writes is a URL again.
    if (!url::parse(out)) __builtin_trap();
  }
  return 0;
}
