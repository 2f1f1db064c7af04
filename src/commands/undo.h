// The journal, undo, forget_task and snapshot commands.
#pragma once

#include "fsops/undo.h"
#include "shell/ipc.h"
#include "util/json.h"

namespace commands {

// {"restored", "removedFiles", "removedFolders", "left": [{"path", "reason"}]}, in that order.
jsonx::Json serialize_undo_report(const fsops::UndoReport& report);
// {"createdFiles", "replacedFiles", "movedFiles": [{"from", "to"}], "createdFolders",
// "trashedFiles", "undone", "withoutCopy", "snapshotBytes"}, in that order.
jsonx::Json serialize_journal_summary(const fsops::JournalSummary& summary);
// {"key", "bytes"}
jsonx::Json serialize_snapshot_result(const fsops::SnapshotResult& result);

// journal {taskId} -> the summary, or null
void journal(shell::Request&& req);
// undo {taskId} -> {restored, removedFiles, removedFolders, left}
void undo(shell::Request&& req);
// forget_task {taskId} -> null
void forget_task(shell::Request&& req);
// snapshot {grantId, taskId, path} -> {key, bytes}, or null
void snapshot(shell::Request&& req);

}  // namespace commands
