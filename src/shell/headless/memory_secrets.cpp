#include "shell/headless/memory_secrets.h"

namespace shell::headless {
namespace {

class MemoryItem : public SecretItem {
 public:
  MemoryItem(std::shared_ptr<MemorySecretStore::Shared> shared, std::string service, std::string account)
      : shared_(std::move(shared)), key_(std::move(service), std::move(account)) {}

  SecretRead read() override {
    std::lock_guard lk(shared_->mu);
    if (shared_->failing.count(MemorySecretStore::Op::Read)) return {SecretStatus::Failed, {}};
    auto it = shared_->items.find(key_);
    if (it == shared_->items.end()) return {SecretStatus::NoItem, {}};
    return {SecretStatus::Ok, it->second};
  }

  SecretStatus write(std::string_view secret) override {
    std::lock_guard lk(shared_->mu);
    if (shared_->failing.count(MemorySecretStore::Op::Write)) return SecretStatus::Failed;
    shared_->items[key_] = std::string(secret);
    return SecretStatus::Ok;
  }

  SecretStatus remove() override {
    std::lock_guard lk(shared_->mu);
    if (shared_->failing.count(MemorySecretStore::Op::Remove)) return SecretStatus::Failed;
    return shared_->items.erase(key_) ? SecretStatus::Ok : SecretStatus::NoItem;
  }

 private:
  std::shared_ptr<MemorySecretStore::Shared> shared_;
  std::pair<std::string, std::string> key_;
};

}  // namespace

MemorySecretStore::MemorySecretStore() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<SecretItem> MemorySecretStore::item(std::string_view service, std::string_view account) {
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->failing.count(Op::Open)) return nullptr;
  }
  return std::make_unique<MemoryItem>(shared_, std::string(service), std::string(account));
}

void MemorySecretStore::fail(Op op, bool on) {
  std::lock_guard lk(shared_->mu);
  if (on)
    shared_->failing.insert(op);
  else
    shared_->failing.erase(op);
}

void MemorySecretStore::put(const std::string& service, const std::string& account, std::string secret) {
  std::lock_guard lk(shared_->mu);
  shared_->items[{service, account}] = std::move(secret);
}

std::optional<std::string> MemorySecretStore::peek(const std::string& service, const std::string& account) const {
  std::lock_guard lk(shared_->mu);
  auto it = shared_->items.find({service, account});
  if (it == shared_->items.end()) return std::nullopt;
  return it->second;
}

}  // namespace shell::headless
