#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

BridgeError BridgeError::from_io(int err, std::source_location where) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return {"not_found", "Not found."};
    case EPERM:
    case EACCES: return {"denied", "This computer did not allow Talvenmir to use this file."};
    case EEXIST: return {"exists", "Something with that name already exists."};
    case EISDIR: return {"is_folder", "That is a folder."};
    case EINVAL:
    case ENAMETOOLONG: return {"bad_name", "The name is not allowed on this computer."};
    case ENOSPC: return {"disk_full", "The disk is full, so nothing was written."};
    case EBUSY: return {"busy", "The file is in use by another app."};
    default: return internal(err, where);
  }
}

BridgeError BridgeError::from_io(const std::error_code& ec, std::source_location where) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_io(ec.value(), where);
  }
  return internal(where);
}

BridgeError BridgeError::nul_in_path() { return {"bad_name", "The name is not allowed on this computer."}; }

BridgeError BridgeError::internal(std::source_location where) {
  // One write, so that lines from several threads do not interleave.
  std::fprintf(stderr, "talvenmir: \"io\" failure at %s:%u in %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  return {"io", "The action failed on this computer."};
}

BridgeError BridgeError::internal(int err, std::source_location where) {
  char text[128];
  // The GNU strerror_r answers its own text, which may not be the buffer.
  const char* said = ::strerror_r(err, text, sizeof text);
  std::fprintf(stderr, "talvenmir: \"io\" failure at %s:%u in %s: errno %d (%s)\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), err, said);
  return {"io", "The action failed on this computer."};
}

nlohmann::ordered_json BridgeError::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code;
  j["message"] = message;
  return j;
}
