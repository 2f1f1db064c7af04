// The wire of the accessibility bus connection: the names and limits the calls share, owners of
// what libdbus hands out, the reader of a message's arguments and the readers of the answers,
// the writing of a match rule, and the opening of a connection to the bus (its address, the
// welcome, what it is asked to send). Only the connection's own files include it.
#pragma once

#include <dbus/dbus.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "computer/x11/atspi_bus.h"
#include "util/handle.h"

namespace computer::x11::bus {

constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
// The longest list of children taken from one object (a file chooser's table of a few thousand
// files lists every cell); a longer one is not seen whole and reads as a failure. The largest
// message taken bounds it further.
constexpr std::size_t kMaxChildren = std::size_t{1} << 16;
// How long one wait for the socket lasts at most: an answer another thread took off the socket
// is seen by its caller within this.
constexpr int kWaitSliceMs = 4;

int remaining_ms(Deadline d);

using PendingPtr = util::handle<DBusPendingCall*, dbus_pending_call_unref>;

// A private connection is closed before it is let go (libdbus insists).
void close_private(DBusConnection* c);
using ConnectionPtr = util::handle<DBusConnection*, close_private>;

using MessagePtr = Reply;
// Text libdbus hands out for dbus_free.
using DBusText = util::handle<char*, dbus_free>;

// Reads a message's arguments, each only when it has the type asked for.
class Reader {
 public:
  explicit Reader(DBusMessage* m) : ok_(dbus_message_iter_init(m, &it_) != FALSE) {}

  int type() { return ok_ ? dbus_message_iter_get_arg_type(&it_) : DBUS_TYPE_INVALID; }

  template <class T>
  std::optional<T> take(int wanted) {
    if (type() != wanted) return std::nullopt;
    T value{};
    dbus_message_iter_get_basic(&it_, &value);
    dbus_message_iter_next(&it_);
    return value;
  }
  std::optional<std::string> text() {
    auto s = take<const char*>(DBUS_TYPE_STRING);
    if (!s) return std::nullopt;
    return std::string(*s ? *s : "");
  }
  // The container at hand (an array, a struct, a variant), read from its start.
  std::optional<Reader> enter(int wanted) {
    if (type() != wanted) return std::nullopt;
    Reader inner;
    dbus_message_iter_recurse(&it_, &inner.it_);
    inner.ok_ = true;
    dbus_message_iter_next(&it_);
    return inner;
  }
  // The type of what is at hand, as a signature ("s", "(so)").
  std::string signature() {
    if (!ok_) return {};
    const DBusText raw(dbus_message_iter_get_signature(&it_));
    return raw ? std::string(raw.get()) : std::string();
  }

 private:
  Reader() = default;
  DBusMessageIter it_{};
  bool ok_ = false;
};

std::optional<Reader> variant_in(DBusMessage* m, std::string_view sig);
Fault fault_of(const char* error);
std::vector<std::uint32_t> bit_words(const std::vector<unsigned>& bits, std::size_t words);
bool append_rule(DBusMessageIter* it, const std::vector<std::uint32_t>& states,
                 const std::vector<std::uint32_t>& roles);

// Opening a connection.
bool await(DBusConnection* conn, DBusPendingCall* pending, Deadline d);
MessagePtr new_hello();
void listen_for_focus(DBusConnection* conn);
void focus_rule(DBusConnection* conn, const std::string& app, bool add);
bool welcomed(DBusMessage* reply);
ConnectionPtr connect_bus(const std::string& address);
std::string bus_address(Deadline d);

// The readers of answers, each taking an answer of its question's signature (or the call's
// failure) to what it says.
template <class T, int Type>
Got<T> number_in(const Got<MessagePtr>& got) {
  if (!got) return std::unexpected(got.error());
  Reader r(got->get());
  auto v = r.take<T>(Type);
  if (!v) return std::unexpected(Fault::Failed);
  return *v;
}
Got<States> states_in(const Got<MessagePtr>& got);
Got<std::vector<Ref>> children_in(const Got<MessagePtr>& got);
Got<Ref> one_ref_in(const Got<MessagePtr>& got);
Got<std::vector<std::string>> strings_in(const Got<MessagePtr>& got);
Got<Extents> extents_in(const Got<MessagePtr>& got);
Got<bool> truth_in(const Got<MessagePtr>& got);
Got<std::string> text_in(const Got<MessagePtr>& got);
Got<std::string> text_property(const Got<MessagePtr>& got);
template <class T, int Type>
Got<T> number_property(const Got<MessagePtr>& got) {
  if (!got) return std::unexpected(got.error());
  const char signature[] = {static_cast<char>(Type), '\0'};
  auto v = variant_in(got->get(), signature);
  auto n = v ? v->take<T>(Type) : std::nullopt;
  if (!n) return std::unexpected(Fault::Failed);
  return *n;
}
Got<std::pair<std::int32_t, std::int32_t>> range_in(const Got<MessagePtr>& got);
Got<Ref> ref_property(const Got<MessagePtr>& got);

}  // namespace computer::x11::bus
