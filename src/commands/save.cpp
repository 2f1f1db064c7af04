// save_file: the content from a chat, saved where the user chooses in the save dialog.
#include <array>

#include "commands.h"
#include "savefile.h"
#include "shell/app.h"

namespace commands {
namespace {

using jsonx::Json;

constexpr std::array<std::string_view, 1> kSaveFileFields = {"name"};

}  // namespace

void save_file(shell::Request&& req) {
  auto app = req.app;
  auto* raw = std::get_if<shell::RawBody>(&req.payload);
  if (!raw) {
    req.responder.reject(BridgeError("invalid", kSaveNeedsRaw));
    return;
  }
  // The size is judged before anything else is read.
  if (raw->length_seen > savefile::kSaveFileLimit || raw->bytes.size() > savefile::kSaveFileLimit) {
    req.responder.reject(BridgeError("too_large", kTooLargeToSave));
    return;
  }
  auto args = read_args_header(req.headers, kSaveFileFields);
  if (!args) {
    req.responder.reject(BridgeError("invalid", kSaveNeedsArgs));
    return;
  }
  std::string name = savefile::clean_name((*args)[0]);
  std::vector<std::uint8_t> content = std::move(raw->bytes);
  run_blocking(
      std::move(req),
      [app, name = std::move(name), content = std::move(content)]() -> Result<savefile::SaveFileResult> {
        const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
        return savefile::save_file(app->platform(), name, bytes);
      },
      [](shell::Responder& r, const savefile::SaveFileResult& result) {
        r.resolve(Json{{"saved", result.saved}});
      });
}

}  // namespace commands
