// Sensitive and ignored names, and the Unicode case mapping and trimming they rest on.
#include <cstdint>
#include <string>
#include <vector>

#include "confine.h"
#include "fsops.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)confine::path_is_sensitive(text);
  (void)fsops::is_ignored_name(text);
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t slash = std::min(text.find('/', at), text.size());
    names.emplace_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  (void)confine::components_are_sensitive(names);
  for (const std::string& mapped : {text::to_lower(text), text::to_upper(text), text::fold_case(text)}) {
    // The mappings decode invalid bytes as U+FFFD: what they write is always UTF-8.
    if (!text::valid_utf8(mapped)) __builtin_trap();
  }
  (void)text::decode_lossy(text);
  (void)text::count_chars(text);
  if (text::valid_utf8(text)) {
    (void)text::trim(text);
    (void)text::is_blank(text);
    (void)text::prefix_chars(text, 7);
  }
  return 0;
}
