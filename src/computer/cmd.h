// The computer_* commands: each reads its arguments, takes the managed state "computer" and runs
// its body on the blocking pool.
#pragma once

#include "shell/ipc.h"

namespace computer::cmd {

void computer_status(shell::Request&& req);
void computer_set(shell::Request&& req);
void computer_request(shell::Request&& req);
void computer_open_settings(shell::Request&& req);
void computer_restart(shell::Request&& req);
void computer_candidates(shell::Request&& req);
void computer_allow(shell::Request&& req);
void computer_decline(shell::Request&& req);
void computer_revoke(shell::Request&& req);
void computer_begin(shell::Request&& req);
void computer_end(shell::Request&& req);
void computer_act(shell::Request&& req);
void computer_events(shell::Request&& req);
// computer_bar and computer_control: one command under two names, one per window.
void computer_bar(shell::Request&& req);
void computer_bar_state(shell::Request&& req);

}  // namespace computer::cmd
