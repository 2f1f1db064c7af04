// The shell's own commands, which the pages' script calls for the Notification API and the
// window's title bar: a table of shell::Command like every module's, granted to the main window.
// The shell answers them itself (App::invoke), before the application's dispatcher.
#pragma once

#include <array>
#include <string_view>

#include "shell/command.h"
#include "shell/ipc.h"

namespace shell {

namespace plugin {
void is_permission_granted(Request&& request);
void request_permission(Request&& request);
void notify(Request&& request);
void start_dragging(Request&& request);
void toggle_maximize(Request&& request);
}  // namespace plugin

inline constexpr std::array<Command, 5> kPluginCommands = {{
    {"plugin:notification|is_permission_granted", ArmKind::InCall, config::CallerWindow::Main,
     plugin::is_permission_granted},
    {"plugin:notification|notify", ArmKind::InCall, config::CallerWindow::Main, plugin::notify},
    {"plugin:notification|request_permission", ArmKind::InCall, config::CallerWindow::Main, plugin::request_permission},
    {"plugin:window|internal_toggle_maximize", ArmKind::InCall, config::CallerWindow::Main, plugin::toggle_maximize},
    {"plugin:window|start_dragging", ArmKind::InCall, config::CallerWindow::Main, plugin::start_dragging},
}};

// The entry of kPluginCommands named `name`, or null.
const Command* find_plugin_command(std::string_view name);

// Who may call the shell's commands, for the permission table (config::build_context).
constexpr std::array<config::CommandRule, kPluginCommands.size()> plugin_rules() {
  std::array<config::CommandRule, kPluginCommands.size()> rules{};
  for (std::size_t i = 0; i < kPluginCommands.size(); ++i)
    rules[i] = {kPluginCommands[i].name, kPluginCommands[i].window};
  return rules;
}

}  // namespace shell
