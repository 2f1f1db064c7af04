// The web interface's session token in one keyring item. The token is checked for its form
// when stored and handed back as it is; it is never kept, copied to a file or logged.
#include "commands.h"
#include "config/context.h"
#include "shell/app.h"
#include "shell/args.h"
#include "util/text.h"

namespace commands {
namespace {

constexpr std::string_view kAccount = "session";

BridgeError keyring_error(const char* message) { return BridgeError("keychain", message); }

}  // namespace

bool is_session_token(std::string_view token) {
  if (token.empty() || token.size() > 512) return false;
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

Result<std::unique_ptr<shell::SecretItem>> session_secret_item(shell::SecretStore& store) {
  auto item = store.item(config::identifier, kAccount);
  if (!item) return fail(keyring_error(kKeyringNotOpened));
  return item;
}

Result<std::optional<std::string>> read_session_token(shell::SecretStore& store) {
  TV_TRY(item, session_secret_item(store));
  shell::SecretRead r = (item)->read();
  switch (r.status) {
    case shell::SecretStatus::Ok:
      // A secret that is not text cannot be a token we stored.
      if (!text::valid_utf8(r.secret)) return fail(keyring_error(kKeyringNotRead));
      return std::optional<std::string>(std::move(r.secret));
    case shell::SecretStatus::NoItem: return std::optional<std::string>();
    case shell::SecretStatus::Failed: break;
  }
  return fail(keyring_error(kKeyringNotRead));
}

Result<void> write_session_token(shell::SecretStore& store, std::string_view token) {
  TV_TRY(item, session_secret_item(store));
  if ((item)->write(token) != shell::SecretStatus::Ok) return fail(keyring_error(kKeyringNotWritten));
  return {};
}

Result<void> delete_session_token(shell::SecretStore& store) {
  TV_TRY(item, session_secret_item(store));
  if ((item)->remove() == shell::SecretStatus::Failed) return fail(keyring_error(kKeyringNotCleared));
  return {};
}

void session_get(shell::Request&& req) {
  shell::SecretStore* store = &req.app->platform().secret_store();
  run_blocking(
      std::move(req), [store] { return read_session_token(*store); },
      [](shell::Responder& r, const std::optional<std::string>& token) {
        if (token)
          r.resolve(jsonx::Json(*token));
        else
          r.resolve(nullptr);
      });
}

void session_set(shell::Request&& req) {
  TV_ARG(token, shell::args::string(req, "token"));
  if (!is_session_token(token)) {
    req.responder.reject(BridgeError("invalid", kNotSessionToken));
    return;
  }
  shell::SecretStore* store = &req.app->platform().secret_store();
  run_blocking(std::move(req), [store, token = std::move(token)] { return write_session_token(*store, token); });
}

void session_clear(shell::Request&& req) {
  shell::SecretStore* store = &req.app->platform().secret_store();
  run_blocking(std::move(req), [store] { return delete_session_token(*store); });
}

}  // namespace commands
