// Command bodies that touch files, the network or a dialog run on the blocking pool.
#pragma once

#include "shell/blocking.h"

namespace commands {

using shell::run_blocking;

}  // namespace commands
