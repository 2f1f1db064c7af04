// The desktop's store of secrets: items found by a service and an account, each holding one
// secret. Of every failure only "there is no such item" is told apart from all others, since
// that is the one case a caller can act on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace shell {

enum class SecretStatus {
  Ok,      // found (read), stored (write) or removed (remove)
  NoItem,  // the store holds no such item
  Failed,  // any other failure: locked, refused, unreachable, ...
};

struct SecretRead {
  SecretStatus status = SecretStatus::Failed;
  std::string secret;  // the stored bytes, only with Ok; not checked to be text
};

// One item of the store. Every call goes to the store: nothing is kept in between.
class SecretItem {
 public:
  virtual ~SecretItem() = default;
  virtual SecretRead read() = 0;
  // Creates the item or replaces its secret: Ok or Failed.
  virtual SecretStatus write(std::string_view secret) = 0;
  // Ok, NoItem when there was nothing to remove, or Failed.
  virtual SecretStatus remove() = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The handle of one item, whether or not the item exists; nullptr when the store cannot be
  // reached at all. The calls block: never make them on the main thread.
  virtual std::unique_ptr<SecretItem> item(std::string_view service, std::string_view account) = 0;
};

}  // namespace shell
