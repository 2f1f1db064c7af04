// The computer_* commands: each reads its arguments, takes the managed state "computer" and runs
// its body on the blocking pool.
#pragma once

#include <array>

#include "shell/command.h"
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

// The module's commands: the control bar's window calls computer_bar and computer_bar_state,
// the main window all the others.
inline constexpr auto kCommands = [] {
  using enum shell::ArmKind;
  using enum config::CallerWindow;
  return std::to_array<shell::Command>({
      {"computer_status", Task, Main, computer_status},
      {"computer_set", Task, Main, computer_set},
      {"computer_request", Task, Main, computer_request},
      {"computer_open_settings", Task, Main, computer_open_settings},
      {"computer_restart", Task, Main, computer_restart},
      {"computer_candidates", Task, Main, computer_candidates},
      {"computer_allow", Task, Main, computer_allow},
      {"computer_decline", Task, Main, computer_decline},
      {"computer_revoke", Task, Main, computer_revoke},
      {"computer_begin", Task, Main, computer_begin},
      {"computer_end", Task, Main, computer_end},
      {"computer_act", Task, Main, computer_act},
      {"computer_events", Task, Main, computer_events},
      {"computer_control", Task, Main, computer_bar},
      {"computer_bar", Task, ComputerBar, computer_bar},
      {"computer_bar_state", Task, ComputerBar, computer_bar_state},
  });
}();

}  // namespace computer::cmd
