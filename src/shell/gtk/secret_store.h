// The keyring of the desktop session through the Secret Service (libsecret). Only the D-Bus
// service is used: a secret is never put in a file of our own or of libsecret's.
#pragma once

#include "shell/secrets.h"

namespace shell::gtk {

class LibsecretStore : public SecretStore {
 public:
  LibsecretStore() = default;
  std::unique_ptr<SecretItem> item(std::string_view service, std::string_view account) override;
};

}  // namespace shell::gtk
