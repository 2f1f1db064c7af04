// The order checker of computer use's locks (debug and test builds).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "computer/computer.h"

#ifndef NDEBUG
namespace computer::lock_order {
namespace {

thread_local std::vector<LockRank> held;

const char* name(LockRank r) {
  switch (r) {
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

}  // namespace

void acquire(LockRank rank) {
  if (!held.empty()) {
    const bool allowed = held.size() == 1 && held.front() == LockRank::Session &&
                         (rank == LockRank::Prefs || rank == LockRank::OwnRects);
    if (!allowed) {
      std::fprintf(stderr, "computer use lock order broken: %s taken while holding %s\n", name(rank),
                   name(held.back()));
      std::fflush(stderr);
      std::abort();
    }
  }
  held.push_back(rank);
}

void release(LockRank rank) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == rank) {
      held.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace computer::lock_order
#endif
