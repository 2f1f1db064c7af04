// The device id: a stable identifier of this installation, 32 lower-case hex characters kept in
// device.json (a bare JSON string) beside grants.json.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "errors.h"
#include "shell/command.h"
#include "shell/ipc.h"

namespace device {

// Exactly 32 characters of 0-9 a-f.
bool is_device_id(std::string_view text);

// The id kept in `folder`/device.json. A missing or unusable file gets a new id, written through
// device.json.tmp and a rename; a file that cannot be read, or a new id that cannot be stored,
// is the BridgeError of that failure. All of it under one process-wide lock, so two callers on
// a first launch answer the same id. The id is kept in memory with the file's identity and
// times, and answered again while one status read shows the file unchanged.
[[nodiscard]] Result<std::string> device_id_in(const std::string& folder);

// device_id: answered within the dispatcher call.
void device_id(shell::Request&& req);

inline constexpr std::array<shell::Command, 1> kCommands = {{
    {"device_id", shell::ArmKind::InCall, config::CallerWindow::Main, device_id},
}};

}  // namespace device
