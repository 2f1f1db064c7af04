// The Trash info reader; and a path written into a .trashinfo reads back as it was.
#include <cstdint>
#include <string>

#include "fsops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)fsops::trash_info_path(text);
  const auto back = fsops::trash_info_path(fsops::trash_info(text, 0));
  if (!back || *back != text) __builtin_trap();
  return 0;
}
