// The order checker of ranked locks (debug and test builds).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/guarded.h"

#ifndef NDEBUG
namespace lock_order {
namespace {

thread_local std::vector<Rank> held;

}  // namespace

void acquire(Rank rank) {
  if (!held.empty()) {
    // Kept for the thread: a lock is taken on every accessibility call and every change.
    thread_local std::vector<std::uint8_t> same;
    same.clear();
    for (const Rank& h : held)
      if (h.family == rank.family) same.push_back(h.value);
    if (!same.empty() && !rank.family->allows(same, rank.value)) {
      std::fprintf(stderr, "%s lock order broken: %s taken while holding %s\n", rank.family->module,
                   rank.family->name(rank.value), rank.family->name(same.back()));
      std::fflush(stderr);
      std::abort();
    }
  }
  held.push_back(rank);
}

void release(Rank rank) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->family == rank.family && it->value == rank.value) {
      held.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace lock_order
#endif
