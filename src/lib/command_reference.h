// The driver's command reference (talvenmir-ipc --commands): every command of the dispatcher's
// table with its arguments and one sample answer.
#pragma once

#include <string>
#include <vector>

namespace lib {

// The reference as text, one block per command in the order of the dispatcher's table.
std::string command_reference();

// Commands of the table without an entry in the reference, then entries that name no command:
// the reference is checked against the table so it cannot drift from it.
std::vector<std::string> command_reference_gaps();

}  // namespace lib
