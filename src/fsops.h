// File operations of the folder bridge, and the clock and tokens they share.
#pragma once

#include "fsops/base.h"
#include "fsops/edit.h"
#include "fsops/journal.h"
#include "fsops/open.h"
#include "fsops/read.h"
#include "fsops/search.h"
#include "fsops/trash.h"
#include "fsops/undo.h"
#include "fsops/write.h"
