// The order of computer use's locks, for the ranked-lock checker (util/guarded.h).
#include <span>

#include "computer/computer.h"

namespace computer {
namespace {

const char* name(std::uint8_t rank) {
  switch (static_cast<LockRank>(rank)) {
    case LockRank::Unranked: return "unranked";
    case LockRank::Prefs: return "prefs";
    case LockRank::Session: return "session";
    case LockRank::Words: return "words";
    case LockRank::Watch: return "watch";
    case LockRank::Follower: return "follower";
    case LockRank::Place: return "place";
    case LockRank::OwnRects: return "own_rects";
    case LockRank::Typed: return "typed";
  }
  return "?";
}

bool allows(std::span<const std::uint8_t> held, std::uint8_t next) {
  const auto rank = static_cast<LockRank>(next);
  return held.empty() || (held.size() == 1 && static_cast<LockRank>(held.front()) == LockRank::Session &&
                          (rank == LockRank::Prefs || rank == LockRank::OwnRects));
}

constexpr lock_order::Family kFamily{"computer use", allows, name};

}  // namespace

const lock_order::Family& lock_family(LockRank) { return kFamily; }

}  // namespace computer
