// The folder bridge's locks, in the order they are taken wherever several are held: the
// folder-request lock, Bridge::change_lock, the grants writer lock (inside
// Bridge::update_grants), the grants lock, scheduled::SCHEDULES_LOCK. Debug and test builds end
// the process when a thread takes one of them while it holds one that comes later.
#pragma once

#include <cstdint>
#include <span>

#include "util/guarded.h"

namespace confine {

enum class BridgeLock : std::uint8_t { FolderRequest, Change, GrantsWriter, Grants, Schedules };

namespace detail {

constexpr const char* bridge_lock_name(std::uint8_t rank) {
  switch (static_cast<BridgeLock>(rank)) {
    case BridgeLock::FolderRequest: return "folder request";
    case BridgeLock::Change: return "change";
    case BridgeLock::GrantsWriter: return "grants writer";
    case BridgeLock::Grants: return "grants";
    case BridgeLock::Schedules: return "schedules";
  }
  return "?";
}

constexpr bool bridge_lock_allows(std::span<const std::uint8_t> held, std::uint8_t next) {
  for (std::uint8_t h : held)
    if (h >= next) return false;
  return true;
}

inline constexpr lock_order::Family kBridgeLocks{"folder bridge", bridge_lock_allows, bridge_lock_name};

}  // namespace detail

constexpr const lock_order::Family& lock_family(BridgeLock) { return detail::kBridgeLocks; }

}  // namespace confine
