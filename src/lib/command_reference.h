// The driver's command reference (talvenmir-ipc --commands): every command a page can call, the
// dispatcher's and the shell's own, with a request line that runs as written on the driver and
// its answer.
#pragma once

#include <string>
#include <vector>

namespace lib {

// The reference as text: a preamble, then one block per command in the order the lines run.
std::string command_reference();

// Commands of the tables without an entry in the reference, then entries that name no command:
// the reference is checked against the tables so it cannot drift from them.
std::vector<std::string> command_reference_gaps();

}  // namespace lib
