// The grant commands.
#pragma once

#include "shell/ipc.h"

namespace commands {

// folder_info {grantId} -> {name, available}
void folder_info(shell::Request&& req);
// list_grants {} -> [{grantId, name, pathHint, available}]
void list_grants(shell::Request&& req);
// forget_grant {grantId} -> null
void forget_grant(shell::Request&& req);
// grant_overlap {grantId, others} -> {grantId, relation} or null
void grant_overlap(shell::Request&& req);

}  // namespace commands
