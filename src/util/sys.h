// The only way strings reach the system: a path with an embedded NUL would be cut short by the C
// interface and name another file than the one that was checked, so it is refused here.
#pragma once

#include <string>
#include <string_view>

#include "errors.h"

namespace sys {

// The text as a NUL-terminated string for a system call, or "bad_name" when it holds a NUL.
Result<std::string> c_path(std::string_view text);

// True when the text holds a NUL byte.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Fills the buffer from the operating system's random source; false when it fails.
bool random_bytes(void* buf, std::size_t len);

// errno of the last failed call, as a BridgeError.
BridgeError last_error();

}  // namespace sys
