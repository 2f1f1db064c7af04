#include "util/sys.h"

#include <cerrno>
#include <unistd.h>

namespace sys {

Result<std::string> c_path(std::string_view text) {
  if (has_nul(text)) return std::unexpected(BridgeError::nul_in_path());
  return std::string(text);
}

bool random_bytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // getentropy serves at most 256 bytes a call.
    std::size_t n = len < 256 ? len : 256;
    if (getentropy(p, n) != 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

BridgeError last_error() { return BridgeError::from_io(errno); }

}  // namespace sys
