#include "shell/gtk/secret_store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <libsecret/secret.h>

namespace shell::gtk {
namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";
// A keyring that answers at all answers a call within this. Without a bound a session bus
// whose keyring cannot start keeps the page waiting for the bus's own limit of 25 s.
constexpr int kCallMs = 5000;
// A call may wait for the user to unlock the keyring in a prompt; that too ends some time.
constexpr std::chrono::minutes kPromptLimit{2};

// A cancellable that cancels itself once the limit has passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), timer_([this, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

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

GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallMs,
                                     nullptr, nullptr);
}

// Whether the keyring's name has an owner or the bus can start one. Only the bus is asked, and
// it answers at once: a session without any keyring is told so without waiting.
bool keyring_on_bus(GDBusConnection* bus) {
  GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kServiceName), "(b)");
  if (!owned) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner) return true;
  GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!names) return false;
  GVariantIter* it = nullptr;
  g_variant_get(names, "(as)", &it);
  bool activatable = false;
  const gchar* name = nullptr;
  while (!activatable && g_variant_iter_next(it, "&s", &name)) activatable = g_strcmp0(name, kServiceName) == 0;
  g_variant_iter_free(it);
  g_variant_unref(names);
  return activatable;
}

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
    Deadline limit(kPromptLimit);
    SecretValue* value = secret_service_lookup_sync(service_, &schema(), attrs, limit.get(), &e.error);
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
    Deadline limit(kPromptLimit);
    // Storing under the same attributes replaces the item's secret.
    const gboolean ok = secret_service_store_sync(service_, &schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                  "Talvenmir session", value, limit.get(), &e.error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    return ok ? SecretStatus::Ok : SecretStatus::Failed;
  }

  SecretStatus remove() override {
    GHashTable* attrs = attributes();
    ErrorGuard e;
    Deadline limit(kPromptLimit);
    const gboolean removed = secret_service_clear_sync(service_, &schema(), attrs, limit.get(), &e.error);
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
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
  if (!bus) return nullptr;
  const bool reachable = keyring_on_bus(bus);
  g_object_unref(bus);
  if (!reachable) return nullptr;
  // Starting the keyring and reading its properties: a keyring that hangs is given up on.
  Deadline limit{std::chrono::milliseconds(kCallMs)};
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, limit.get(), &e.error);
  if (!s) return nullptr;
  // Every later call on the keyring is bounded the same way; waiting in a prompt is not a call.
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(s), kCallMs);
  return std::make_unique<LibsecretItem>(s, std::string(service), std::string(account));
}

}  // namespace shell::gtk
