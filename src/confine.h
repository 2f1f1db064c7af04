// Confinement of the folder bridge: folder grants, paths confined to a granted folder, the
// sensitive-name rules and the ids shared by the bridge.
//
// Lock order wherever several are held: the folder-request lock, Bridge::change_lock, the
// grants writer lock (inside Bridge::update_grants), the grants lock, scheduled::SCHEDULES_LOCK.
// The grants lock is only ever held to copy or swap the map, never across disk I/O, so a granted
// folder on a hung network mount cannot stall every other command.
#pragma once

#include "confine/bridge.h"
#include "confine/forget.h"
#include "confine/grants.h"
#include "confine/ids.h"
#include "confine/messages.h"
#include "confine/paths.h"
#include "confine/request.h"
#include "confine/roots.h"
#include "confine/sensitive.h"
