// Command wrappers: read the arguments, take the managed state, run the body off the async
// workers and answer the call.
#pragma once

#include <array>

#include "commands/file_changes.h"
#include "commands/folders.h"
#include "commands/grants.h"
#include "commands/links.h"
#include "commands/messages.h"
#include "commands/read.h"
#include "commands/run.h"
#include "commands/save.h"
#include "commands/session.h"
#include "commands/signin.h"
#include "commands/undo.h"
#include "commands/write.h"
#include "shell/command.h"

namespace commands {

// The module's commands. title_bar_theme is in the manifest but no window's pages may call it.
inline constexpr auto kCommands = [] {
  using enum shell::ArmKind;
  using enum config::CallerWindow;
  return std::to_array<shell::Command>({
      // Reading a granted folder.
      {"stat", Task, Main, stat},
      {"list", Task, Main, list},
      {"read_text", Task, Main, read_text},
      {"read_bytes", Task, Main, read_bytes},
      {"search", Task, Main, search},
      // Changing it, and the undo journal.
      {"bind_roots", Task, Main, bind_roots},
      {"write_text", Task, Main, write_text},
      {"write_bytes", Task, Main, write_bytes},
      {"edit_text", Task, Main, edit_text},
      {"copy_file", Task, Main, copy_file},
      {"move_file", Task, Main, move_file},
      {"trash", Task, Main, trash},
      {"journal", Task, Main, journal},
      {"undo", Task, Main, undo},
      {"snapshot", Task, Main, snapshot},
      {"forget_task", Task, Main, forget_task},
      // Grants.
      {"folder_info", Task, Main, folder_info},
      {"list_grants", Task, Main, list_grants},
      {"forget_grant", Task, Main, forget_grant},
      {"grant_overlap", Task, Main, grant_overlap},
      // Dialogs and the desktop.
      {"pick_folder", Task, Main, pick_folder},
      {"request_folder", Task, Main, request_folder},
      {"open", Task, Main, open},
      {"reveal", Task, Main, reveal},
      {"save_file", Task, Main, save_file},
      {"open_external", Task, Main, open_external},
      {"title_bar_theme", InCall, NoWindow, title_bar_theme},
      // The schedules' folders.
      {"schedule_bind", InCall, Main, schedule_bind},
      {"schedule_check", InCall, Main, schedule_check},
      {"schedule_forget", InCall, Main, schedule_forget},
      // Sign-in and the session token.
      {"sign_in_begin", Task, Main, sign_in_begin},
      {"sign_in_take", InCall, Main, sign_in_take},
      {"sign_in_cancel", InCall, Main, sign_in_cancel},
      {"session_get", Task, Main, session_get},
      {"session_set", Task, Main, session_set},
      {"session_clear", Task, Main, session_clear},
  });
}();

}  // namespace commands
