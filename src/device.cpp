#include "device.h"

#include <sys/stat.h>
#include <cerrno>
#include <mutex>

#include "confine.h"
#include "fsops.h"
#include "shell/args.h"
#include "util/json.h"
#include "util/store.h"
#include "util/sys.h"
#include "util/sys_calls.h"

using confine::Bridge;

namespace device {
namespace {

// Serialises reading, making and writing device.json, so racing first calls agree on one id, and
// guards the id last read. A holder that throws releases it on the way out.
std::mutex DEVICE_ID_LOCK;

// The id last read or made, with the identity and times of the file it came from: while the file
// is that same file unchanged, its id is answered without reading it again. Any change (a damaged
// file, one put back, the folder removed) is seen by one status read and read as before.
struct Known {
  std::string file;
  struct stat st {};
  std::string id;
};
Known KNOWN;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The folder with its missing parents. The folder is the app data folder, which holds copies of
// the user's files, so when it has to be made again it is made for this user only.
Result<void> make_folder(const std::string& folder) {
  TV_TRY(path, sys::c_path(folder));
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    TV_CHECK(as_result(sys::mkdirs(path.substr(0, slash))));
  }
  TV_CHECK(as_result(sys::make_folder(path, 0700)));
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
  // Looked at before it is read: a change while it is read shows at the next call.
  const auto found = sys::stat(file);
  const bool seen = found && S_ISREG(found->st_mode);
  struct stat st {};
  if (found) st = *found;
  if (seen && !KNOWN.id.empty() && KNOWN.file == file && same_file(st, KNOWN.st)) return KNOWN.id;
  KNOWN = Known{};
  auto text = store::read_all(file);
  if (text) {
    // Copied straight from the document: the copy g++ 12 sees through a local string draws a
    // false -Warray-bounds in optimised builds.
    if (auto doc = jsonx::parse(*text, jsonx::Options{}); holds_id(doc)) {
      if (!seen) return doc->value.get<std::string>();
      KNOWN = Known{file, st, doc->value.get<std::string>()};
      return KNOWN.id;
    }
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
