// The session token of the web interface, kept in the desktop keyring.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "shell/ipc.h"
#include "shell/secrets.h"

namespace commands {

// The Secret Service item of the session token: service "eu.talvenmir.desktop", account "session".
[[nodiscard]] Result<std::unique_ptr<shell::SecretItem>> session_secret_item(shell::SecretStore& store);
// The stored token, or no value when there is no item.
[[nodiscard]] Result<std::optional<std::string>> read_session_token(shell::SecretStore& store);
[[nodiscard]] Result<void> write_session_token(shell::SecretStore& store, std::string_view token);
// A missing item counts as removed.
[[nodiscard]] Result<void> delete_session_token(shell::SecretStore& store);
// 1 to 512 bytes, each in 0x21..0x7E.
bool is_session_token(std::string_view token);

// session_get {} -> the token or null.
void session_get(shell::Request&& req);
// session_set {token} -> null.
void session_set(shell::Request&& req);
// session_clear {} -> null.
void session_clear(shell::Request&& req);

}  // namespace commands
