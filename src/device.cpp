#include "device.h"

#include <cerrno>
#include <mutex>
#include <sys/stat.h>

#include "confine.h"
#include "fsops.h"
#include "shell/args.h"
#include "util/json.h"
#include "util/store.h"
#include "util/sys.h"

namespace device {
namespace {

// Guards no data: it serialises reading, making and writing device.json, so racing first calls
// agree on one id. A holder that throws releases it on the way out.
std::mutex DEVICE_ID_LOCK;

// The folder with its missing parents. The folder is the app data folder, which holds copies of
// the user's files, so when it has to be made again it is made for this user only.
Result<void> make_folder(const std::string& folder) {
  auto path = sys::c_path(folder);
  if (!path) return std::unexpected(path.error());
  auto slash = path->find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parents = sys::mkdirs(path->substr(0, slash)); !parents) return fail_io(parents.error());
  }
  if (auto made = sys::make_folder(*path, 0700); !made) return fail_io(made.error());
  return {};
}

// Whether the stored text is a device id, as a JSON string.
bool holds_id(const std::expected<jsonx::Document, std::string>& doc) {
  return doc && doc->value.is_string() && is_device_id(doc->value.get_ref<const std::string&>());
}

}  // namespace

bool is_device_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> device_id_in(const std::string& folder) {
  std::lock_guard lk(DEVICE_ID_LOCK);
  const std::string file = folder + "/device.json";
  auto text = store::read_all(file);
  if (text) {
    // Copied straight from the document: the copy g++ 12 sees through a local string draws a
    // false -Warray-bounds in optimised builds.
    if (auto doc = jsonx::parse(*text, jsonx::Options{}); holds_id(doc)) return doc->value.get<std::string>();
  } else if (text.error() != ENOENT) {
    return fail_io(text.error());
  }
  std::string id = fsops::unique_token("device");
  if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
  if (auto w = store::write_atomic(file, "\"" + id + "\"", 0666); !w) return std::unexpected(w.error());
  return id;
}

void device_id(shell::Request&& req) {
  auto bridge = shell::args::state<Bridge>(req, "bridge");
  if (!bridge) {
    req.responder.reject_text(std::move(bridge.error()));
    return;
  }
  try {
    req.responder.answer(device_id_in((*bridge)->app_data_dir()));
  } catch (...) {
    req.responder.reject(BridgeError::internal());
  }
}

}  // namespace device
