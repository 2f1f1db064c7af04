// Folders through dialogs, open and reveal, and the schedules' folders.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "confine/request.h"
#include "shell/ipc.h"

namespace shell {
class Platform;
}

namespace commands {

// pick_folder {start?} -> {grantId, name, pathHint, fileCount, totalBytes, countedAll,
// subfolderCount, skippedSensitive}, or null when the user cancels.
void pick_folder(shell::Request&& req);
// request_folder {taskId, path?, access, text: {title, readBody, editBody, allow, decline}}
// -> {granted, grantId, name}
void request_folder(shell::Request&& req);
// The text argument of request_folder: an object of exactly the five string keys, or an array of
// the five strings in order. The rejection text otherwise.
std::expected<confine::FolderRequestText, std::string> read_folder_request_text(const shell::Request& req);

// open {grantId, path} -> null once the file is queued to open in its default app.
void open(shell::Request&& req);
// reveal {grantId, path} -> null once the entry is queued to show in the file manager.
void reveal(shell::Request&& req);
// Queue the desktop's default-app launch, or the file manager showing the entry; false when the
// main thread takes no more tasks. What happens then is never reported.
bool open_on_main_thread(shell::Platform& platform, std::string path);
bool reveal_on_main_thread(shell::Platform& platform, std::string path);

// Answered in the dispatcher's call.
// schedule_bind {scheduleId, grantIds} -> null
void schedule_bind(shell::Request&& req);
// schedule_check {scheduleId, grantIds} -> true or false
void schedule_check(shell::Request&& req);
// schedule_forget {scheduleId} -> null
void schedule_forget(shell::Request&& req);

}  // namespace commands
