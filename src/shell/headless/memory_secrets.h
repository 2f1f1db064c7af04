// The headless back-end's secret store: items in memory for the life of the process, with
// failures that tests can switch on per operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "shell/secrets.h"

namespace shell::headless {

class MemorySecretStore : public SecretStore {
 public:
  enum class Op { Open, Read, Write, Remove };

  MemorySecretStore();
  std::unique_ptr<SecretItem> item(std::string_view service, std::string_view account) override;

  // --- seams for tests ---
  // While on, the operation fails as a store that is locked or unreachable does.
  void fail(Op op, bool on = true);
  // Puts any bytes in an item, as another program could.
  void put(const std::string& service, const std::string& account, std::string secret);
  std::optional<std::string> peek(const std::string& service, const std::string& account) const;

  struct Shared {
    mutable std::mutex mu;
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::set<Op> failing;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace shell::headless
