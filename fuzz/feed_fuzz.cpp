// The update feed's 200 answer, read for this build's target against a running version.
#include <cstdint>
#include <string_view>

#include "updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view running : {"1.0.31", "0.0.0", "99999.0.0-rc.1+b"})
    (void)updater::parse_feed(body, "linux-x86_64", running);
  return 0;
}
