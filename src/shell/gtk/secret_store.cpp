#include "shell/gtk/secret_store.h"

#include <string>

#include <libsecret/secret.h>

namespace shell::gtk {
namespace {

// Items are found by these two attributes alone, whatever schema name another program gave
// them, as a generic password is.
const SecretSchema& schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return s;
}

struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error) g_error_free(error);
  }
};

class LibsecretItem : public SecretItem {
 public:
  LibsecretItem(SecretService* service, std::string service_name, std::string account)
      : service_(service), service_name_(std::move(service_name)), account_(std::move(account)) {}
  ~LibsecretItem() override { g_object_unref(service_); }
  LibsecretItem(const LibsecretItem&) = delete;
  LibsecretItem& operator=(const LibsecretItem&) = delete;

  SecretRead read() override {
    GHashTable* attrs = attributes();
    ErrorGuard e;
    SecretValue* value = secret_service_lookup_sync(service_, &schema(), attrs, nullptr, &e.error);
    g_hash_table_unref(attrs);
    if (!value) return {e.error ? SecretStatus::Failed : SecretStatus::NoItem, {}};
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    SecretRead out{SecretStatus::Ok, std::string(bytes ? bytes : "", bytes ? len : 0)};
    secret_value_unref(value);
    return out;
  }

  SecretStatus write(std::string_view secret) override {
    GHashTable* attrs = attributes();
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorGuard e;
    // Storing under the same attributes replaces the item's secret.
    const gboolean ok = secret_service_store_sync(service_, &schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                  "Talvenmir session", value, nullptr, &e.error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    return ok ? SecretStatus::Ok : SecretStatus::Failed;
  }

  SecretStatus remove() override {
    GHashTable* attrs = attributes();
    ErrorGuard e;
    const gboolean removed = secret_service_clear_sync(service_, &schema(), attrs, nullptr, &e.error);
    g_hash_table_unref(attrs);
    if (removed) return SecretStatus::Ok;
    return e.error ? SecretStatus::Failed : SecretStatus::NoItem;
  }

 private:
  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    // The table borrows the strings, which live as long as this item.
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_name_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return attrs;
  }

  SecretService* service_;
  std::string service_name_;
  std::string account_;
};

}  // namespace

std::unique_ptr<SecretItem> LibsecretStore::item(std::string_view service, std::string_view account) {
  // An attribute value is a C string: one with a NUL could name another item.
  if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos) return nullptr;
  ErrorGuard e;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e.error);
  if (!s) return nullptr;
  return std::make_unique<LibsecretItem>(s, std::string(service), std::string(account));
}

}  // namespace shell::gtk
