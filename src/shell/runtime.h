// The async run time: a fixed pool of workers for command tasks, and a blocking pool that grows
// on demand for file work and dialogs.
#pragma once

#include "util/pools.h"

namespace shell {

using sys::BlockingPool;
using sys::Job;
using sys::WorkerPool;

class Runtime {
 public:
  Runtime();
  WorkerPool& workers() { return workers_; }
  BlockingPool& blocking() { return blocking_; }
  // Takes no more work and waits for every task and body to end: the workers first, as they hand
  // bodies on to the blocking pool. What comes later is dropped, and its responder answers. Never
  // from a thread of either pool.
  void stop();

 private:
  BlockingPool blocking_;  // destroyed after the workers that feed it
  WorkerPool workers_;
};

}  // namespace shell
