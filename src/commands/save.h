// save_file: the content as the raw body, {name} in "x-talven-args" -> {saved}.
#pragma once

#include "shell/ipc.h"

namespace commands {

void save_file(shell::Request&& req);

}  // namespace commands
