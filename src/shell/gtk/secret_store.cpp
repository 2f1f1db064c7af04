#include "shell/gtk/secret_store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <libsecret/secret.h>

#include "util/glib_handles.h"

namespace shell::gtk {
namespace {

using glibx::GErrorSlot;
using glibx::GHashTablePtr;
using glibx::GObjectPtr;
using glibx::GVariantIterPtr;
using glibx::GVariantPtr;
using glibx::Owned;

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
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
        }) {}
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    timer_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_.get(); }

 private:
  GObjectPtr<GCancellable> cancellable_;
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

using SecretValuePtr = Owned<SecretValue, secret_value_unref>;

GVariantPtr ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
  return GVariantPtr(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr));
}

// Whether the keyring's name has an owner or the bus can start one. Only the bus is asked, and
// it answers at once: a session without any keyring is told so without waiting.
bool keyring_on_bus(GDBusConnection* bus) {
  GVariantPtr owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kServiceName), "(b)");
  if (!owned) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return true;
  GVariantPtr names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!names) return false;
  GVariantIter* raw_it = nullptr;
  g_variant_get(names.get(), "(as)", &raw_it);
  GVariantIterPtr it(raw_it);
  bool activatable = false;
  const gchar* name = nullptr;
  while (!activatable && g_variant_iter_next(it.get(), "&s", &name)) activatable = g_strcmp0(name, kServiceName) == 0;
  return activatable;
}

class LibsecretItem : public SecretItem {
 public:
  LibsecretItem(GObjectPtr<SecretService> service, std::string service_name, std::string account)
      : service_(std::move(service)), service_name_(std::move(service_name)), account_(std::move(account)) {}
  LibsecretItem(const LibsecretItem&) = delete;
  LibsecretItem& operator=(const LibsecretItem&) = delete;

  SecretRead read() override {
    GHashTablePtr attrs = attributes();
    GErrorSlot e;
    Deadline limit(kPromptLimit);
    SecretValuePtr value(secret_service_lookup_sync(service_.get(), &schema(), attrs.get(), limit.get(), e.out()));
    if (!value) return {e ? SecretStatus::Failed : SecretStatus::NoItem, {}};
    gsize len = 0;
    const gchar* bytes = secret_value_get(value.get(), &len);
    return {SecretStatus::Ok, std::string(bytes ? bytes : "", bytes ? len : 0)};
  }

  SecretStatus write(std::string_view secret) override {
    GHashTablePtr attrs = attributes();
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GErrorSlot e;
    Deadline limit(kPromptLimit);
    // Storing under the same attributes replaces the item's secret.
    const gboolean ok = secret_service_store_sync(service_.get(), &schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                  "Talvenmir session", value.get(), limit.get(), e.out());
    return ok ? SecretStatus::Ok : SecretStatus::Failed;
  }

  SecretStatus remove() override {
    GHashTablePtr attrs = attributes();
    GErrorSlot e;
    Deadline limit(kPromptLimit);
    const gboolean removed = secret_service_clear_sync(service_.get(), &schema(), attrs.get(), limit.get(), e.out());
    if (removed) return SecretStatus::Ok;
    return e ? SecretStatus::Failed : SecretStatus::NoItem;
  }

 private:
  GHashTablePtr attributes() const {
    GHashTablePtr attrs(g_hash_table_new(g_str_hash, g_str_equal));
    // The table borrows the strings, which live as long as this item.
    g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(service_name_.c_str()));
    g_hash_table_insert(attrs.get(), const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return attrs;
  }

  GObjectPtr<SecretService> service_;
  std::string service_name_;
  std::string account_;
};

}  // namespace

std::unique_ptr<SecretItem> LibsecretStore::item(std::string_view service, std::string_view account) {
  // An attribute value is a C string: one with a NUL could name another item.
  if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos) return nullptr;
  GErrorSlot e;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  if (!bus || !keyring_on_bus(bus.get())) return nullptr;
  // Starting the keyring and reading its properties: a keyring that hangs is given up on.
  Deadline limit{std::chrono::milliseconds(kCallMs)};
  GErrorSlot get_error;
  GObjectPtr<SecretService> s(secret_service_get_sync(SECRET_SERVICE_NONE, limit.get(), get_error.out()));
  if (!s) return nullptr;
  // Every later call on the keyring is bounded the same way; waiting in a prompt is not a call.
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(s.get()), kCallMs);
  return std::make_unique<LibsecretItem>(std::move(s), std::string(service), std::string(account));
}

}  // namespace shell::gtk
