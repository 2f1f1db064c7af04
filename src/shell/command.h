// One entry of a module's command table: its name, how its arm runs, which window's pages may
// call it and the arm itself. The dispatcher and the permission table are both made from the
// modules' tables, so a command is named once.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/context.h"
#include "shell/ipc.h"

namespace shell {

// Task: the arm runs on the async workers. InCall: it answers within the dispatcher's call
// (reads of managed state that never wait).
enum class ArmKind : std::uint8_t { Task, InCall };

using Arm = void (*)(Request&&);

struct Command {
  std::string_view name;
  ArmKind kind;
  config::CallerWindow window;
  Arm arm;
};

}  // namespace shell
