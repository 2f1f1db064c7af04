// The reading commands.
#pragma once

#include "shell/ipc.h"

namespace commands {

// stat {grantId, path} -> {kind, size, modifiedMs} or null when the path does not exist.
void stat(shell::Request&& req);
// list {grantId, path, depth} -> {entries [{path, dir, size, modifiedMs}], total, ceiling, skippedSensitive}
void list(shell::Request&& req);
// read_text {grantId, path, offset, max} -> {text, start, end, total, size}
void read_text(shell::Request&& req);
// read_bytes {grantId, path, max} -> the file's bytes as a raw answer.
void read_bytes(shell::Request&& req);
// search {grantId, query, glob?} -> {hits, more, skippedDocs, skippedSensitive, docPaths}
void search(shell::Request&& req);

}  // namespace commands
