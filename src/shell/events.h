// Events by name inside the process. Pages can neither listen nor emit.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace shell {

class EventBus {
 public:
  using Listener = std::function<void(const std::string& payload)>;

  void listen(std::string name, Listener fn) {
    std::lock_guard lk(mu_);
    listeners_[std::move(name)].push_back(std::move(fn));
  }

  // Calls every listener of the event on the calling thread, in the order they were added.
  void emit(std::string_view name, const std::string& payload) const {
    std::vector<Listener> fns;
    {
      std::lock_guard lk(mu_);
      auto it = listeners_.find(std::string(name));
      if (it == listeners_.end()) return;
      fns = it->second;
    }
    for (auto& fn : fns) fn(payload);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Listener>> listeners_;
};

}  // namespace shell
