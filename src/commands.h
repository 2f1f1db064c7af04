// Command wrappers: read the arguments, take the managed state, run the body off the async
// workers and answer the call.
#pragma once

#include "commands/file_changes.h"
#include "commands/folders.h"
#include "commands/grants.h"
#include "commands/links.h"
#include "commands/read.h"
#include "commands/run.h"
#include "commands/signin.h"
#include "commands/undo.h"
#include "commands/write.h"
