#include "errors.h"

#include <cerrno>

BridgeError BridgeError::from_io(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return {"not_found", "Not found."};
    case EPERM:
    case EACCES:
      return {"denied", "macOS did not allow Talvenmir to use this file."};
    case EEXIST:
      return {"exists", "Something with that name already exists."};
    case EISDIR:
      return {"is_folder", "That is a folder."};
    case EINVAL:
    case ENAMETOOLONG:
      return {"bad_name", "The name is not allowed on this computer."};
    case ENOSPC:
      return {"disk_full", "The disk is full, so nothing was written."};
    case EBUSY:
      return {"busy", "The file is in use by another app."};
    default:
      return internal();
  }
}

BridgeError BridgeError::from_io(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_io(ec.value());
  }
  return internal();
}

BridgeError BridgeError::nul_in_path() {
  return {"bad_name", "The name is not allowed on this computer."};
}

BridgeError BridgeError::internal() { return {"io", "The action failed on this computer."}; }

nlohmann::ordered_json BridgeError::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code;
  j["message"] = message;
  return j;
}
