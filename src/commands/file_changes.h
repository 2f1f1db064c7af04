// Edit, copy, move and trash.
#pragma once

#include "shell/ipc.h"

namespace commands {

// edit_text {grantId, taskId, path, old, new} -> {replaced, bytes}
void edit_text(shell::Request&& req);
// copy_file {taskId, fromGrantId, from, toGrantId, to} -> {replaced, bytes}
void copy_file(shell::Request&& req);
// move_file {grantId, taskId, from, to, toGrantId?} -> null
void move_file(shell::Request&& req);
// trash {grantId, taskId, path} -> null
void trash(shell::Request&& req);

}  // namespace commands
