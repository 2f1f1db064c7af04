#include "shell/runtime.h"

#include <algorithm>
#include <thread>

namespace shell {

Runtime::Runtime() : workers_(std::max(2u, std::thread::hardware_concurrency())) {}

void Runtime::stop() {
  workers_.stop();
  blocking_.stop();
}

}  // namespace shell
