#include "shell/runtime.h"

#include <algorithm>
#include <thread>

namespace shell {

Runtime::Runtime() : workers_(std::max(2u, std::thread::hardware_concurrency())) {}

}  // namespace shell
