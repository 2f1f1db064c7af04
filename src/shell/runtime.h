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

 private:
  BlockingPool blocking_;  // destroyed after the workers that feed it
  WorkerPool workers_;
};

}  // namespace shell
