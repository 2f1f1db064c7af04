// The name proposed in the save dialog: never empty, never a path, never with a NUL.
#include <cstdint>
#include <string>

#include "savefile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)savefile::trim_name(text);
  const std::string name = savefile::clean_name(text);
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) __builtin_trap();
  return 0;
}
