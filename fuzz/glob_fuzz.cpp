// A glob pattern (the first line) compiled and matched against each further line.
#include <cstdint>
#include <string_view>

#include "util/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view pattern = text.substr(0, nl);
  auto matcher = glob::Matcher::compile(pattern);
  if (!matcher) return 0;
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)matcher->matches(pattern);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    (void)matcher->matches(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
