#include "computer/x11/atspi_bus_wire.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace computer::x11::bus {

namespace {

struct ErrorSlot {
  DBusError error;
  ErrorSlot() { dbus_error_init(&error); }
  ~ErrorSlot() { dbus_error_free(&error); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
};

}  // namespace

// What is left of a deadline, in whole milliseconds; 0 once it has passed.
int remaining_ms(Deadline d) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// A private connection is closed before it is let go (libdbus insists).
void close_private(DBusConnection* c) {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

namespace {

// An object reference (bus name, path). A name that is not a bus name is taken for no object: a
// call to it could not even be written.
Ref ref_in(Reader& so) {
  auto name = so.text();
  auto path = so.take<const char*>(DBUS_TYPE_OBJECT_PATH);
  if (!name || !path || name->empty() || std::string_view(*path) == kNullPath) return {};
  if (!dbus_validate_bus_name(name->c_str(), nullptr)) return {};
  return Ref{std::move(*name), *path};
}

}  // namespace

// The value of a property's answer when it is of the type `sig`.
std::optional<Reader> variant_in(DBusMessage* m, std::string_view sig) {
  Reader r(m);
  auto v = r.enter(DBUS_TYPE_VARIANT);
  if (!v || v->signature() != sig) return std::nullopt;
  return v;
}

namespace {

bool unsupported(const char* error) {
  const std::string_view e = error ? error : "";
  return e == DBUS_ERROR_UNKNOWN_METHOD || e == DBUS_ERROR_UNKNOWN_INTERFACE || e == DBUS_ERROR_UNKNOWN_PROPERTY;
}

}  // namespace

// What an error answer says of the call: the method or object is not there, or no more than that
// the call failed.
Fault fault_of(const char* error) {
  const std::string_view e = error ? error : "";
  if (unsupported(error)) return Fault::Unsupported;
  if (e == DBUS_ERROR_NAME_HAS_NO_OWNER) return Fault::NoOwner;
  if (e == DBUS_ERROR_UNKNOWN_OBJECT) return Fault::Gone;
  return Fault::Failed;
}

// A bit set as AT-SPI writes it in a match rule: 32 bits an integer, the lowest first.
std::vector<std::uint32_t> bit_words(const std::vector<unsigned>& bits, std::size_t words) {
  std::vector<std::uint32_t> out(words, 0);
  for (unsigned b : bits)
    if (b / 32 < words) out[b / 32] |= std::uint32_t{1} << (b % 32);
  return out;
}

// A match rule, "(aiia{ss}iaiiasib)": all of the states, any of the roles (all of none when no
// role is given: the bridges compare a rule's roles for "all" in their own numbering, for "any" in
// AT-SPI's), any attributes and interfaces, not inverted.
bool append_rule(DBusMessageIter* it, const std::vector<std::uint32_t>& states,
                 const std::vector<std::uint32_t>& roles) {
  constexpr dbus_int32_t kAll = 1, kAny = 2;
  DBusMessageIter rule;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &rule)) return false;
  bool ok = true;
  const auto ints = [&](const std::vector<std::uint32_t>& words) {
    DBusMessageIter a;
    if (!dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "i", &a)) return false;
    bool fine = true;
    for (std::uint32_t w : words) {
      const auto v = static_cast<dbus_int32_t>(w);
      fine = dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &v) && fine;
    }
    return dbus_message_iter_close_container(&rule, &a) && fine;
  };
  const auto number = [&](dbus_int32_t v) { return dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &v) != 0; };
  const auto empty = [&](const char* sig) {
    DBusMessageIter a;
    return dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, sig, &a) &&
           dbus_message_iter_close_container(&rule, &a);
  };
  ok = ints(states) && number(kAll) && ok;
  ok = empty("{ss}") && number(kAll) && ok;
  const bool any_role = std::any_of(roles.begin(), roles.end(), [](std::uint32_t w) { return w != 0; });
  ok = ints(roles) && number(any_role ? kAny : kAll) && ok;
  ok = empty("s") && number(kAll) && ok;
  const dbus_bool_t invert = FALSE;
  ok = dbus_message_iter_append_basic(&rule, DBUS_TYPE_BOOLEAN, &invert) && ok;
  return dbus_message_iter_close_container(it, &rule) && ok;
}

// Waits for a call's answer on the calling thread, dispatching what comes meanwhile, until it
// comes, the connection goes or the deadline passes. Never dbus_pending_call_block or
// dbus_connection_send_with_reply_and_block: before the answer they wait for everything queued to
// be written (before authentication, for the bus to authenticate us) without a time limit.
bool await(DBusConnection* conn, DBusPendingCall* pending, Deadline d) {
  while (!dbus_pending_call_get_completed(pending)) {
    const int left = remaining_ms(d);
    if (left <= 0) return false;
    // False once the connection is gone: its calls are then completed with an error.
    if (!dbus_connection_read_write_dispatch(conn, std::min(left, kWaitSliceMs))) break;
  }
  return dbus_pending_call_get_completed(pending) != FALSE;
}

namespace {

// Sends a method call and answers its reply (an error reply included) once it came within the
// deadline; none otherwise.
MessagePtr call_bounded(DBusConnection* conn, DBusMessage* m, Deadline d) {
  const int ms = remaining_ms(d);
  DBusPendingCall* raw = nullptr;
  if (ms <= 0 || !dbus_connection_send_with_reply(conn, m, &raw, ms) || !raw) return nullptr;
  const PendingPtr pending(raw);
  if (!await(conn, pending.get(), d)) {
    dbus_pending_call_cancel(pending.get());
    return nullptr;
  }
  return MessagePtr(dbus_pending_call_steal_reply(pending.get()));
}

}  // namespace

MessagePtr new_hello() {
  return MessagePtr(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
}

namespace {

// Sends a call whose answer is not awaited: a connection just let in, or a read, is not held up
// for it.
void send_unanswered(DBusConnection* conn, DBusMessage* m, const char* arg) {
  if (!m || !dbus_message_append_args(m, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) return;
  dbus_message_set_no_reply(m, TRUE);
  dbus_message_set_auto_start(m, FALSE);
  dbus_connection_send(conn, m, nullptr);
}

}  // namespace

// Tells the registry that someone listens for "focused" state changes (the toolkits' bridges
// send only the events someone listens for); the registry forgets the listener with the
// connection. Which apps' events the bus passes on to us is asked app by app (`focus_rule`).
void listen_for_focus(DBusConnection* conn) {
  MessagePtr listen(dbus_message_new_method_call(kRegistry, "/org/a11y/atspi/registry", kRegistry, "RegisterEvent"));
  send_unanswered(conn, listen.get(), "object:state-changed:focused");
}

// Asks the bus for one app's "focused" state changes, or no longer. Only the apps being read are
// listened to: any process of the session can send such events, as many as the bus takes, and a
// connection that asked for everyone's would take every one of them in.
void focus_rule(DBusConnection* conn, const std::string& app, bool add) {
  if (!app.starts_with(':') || !dbus_validate_bus_name(app.c_str(), nullptr)) return;
  const std::string rule =
      "type='signal',sender='" + app + "',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'";
  MessagePtr m(
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, add ? "AddMatch" : "RemoveMatch"));
  send_unanswered(conn, m.get(), rule.c_str());
}

// Whether a reply is the bus's welcome: a method return, not an error.
bool welcomed(DBusMessage* reply) { return reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN; }

// Connects to a bus without saying hello: a local socket's connect does not wait for the bus,
// which authenticates us (and says welcome) only as the connection is read and written.
ConnectionPtr connect_bus(const std::string& address) {
  dbus_threads_init_default();
  ErrorSlot error;
  ConnectionPtr conn(dbus_connection_open_private(address.c_str(), &error.error));
  if (conn) dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  return conn;
}

// The accessibility bus's address: the environment's, else what the session's bus launcher says,
// asked within the deadline.
std::string bus_address(Deadline d) {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
  std::string session;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
    session = env;
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(run) / "bus", ec)) session = std::string("unix:path=") + run + "/bus";
  }
  if (session.empty()) return {};
  ConnectionPtr conn = connect_bus(session);
  const MessagePtr hello = new_hello();
  if (!conn || !hello || !welcomed(call_bounded(conn.get(), hello.get(), d).get())) return {};
  MessagePtr ask(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
  if (!ask) return {};
  dbus_message_set_auto_start(ask.get(), FALSE);
  MessagePtr reply = call_bounded(conn.get(), ask.get(), d);
  if (!reply || !dbus_message_has_signature(reply.get(), "s")) return {};
  Reader r(reply.get());
  return r.text().value_or("");
}

namespace {

// The container an answer is made of (the answer's signature was checked when it came).
Got<Reader> container_in(const Got<MessagePtr>& got, int type) {
  if (!got) return std::unexpected(got.error());
  Reader r(got->get());
  auto inner = r.enter(type);
  if (!inner) return std::unexpected(Fault::Failed);
  return std::move(*inner);
}

}  // namespace

Got<States> states_in(const Got<MessagePtr>& got) {
  auto words = container_in(got, DBUS_TYPE_ARRAY);
  if (!words) return std::unexpected(words.error());
  States s;
  for (unsigned i = 0; i < 2; ++i) {
    auto word = words->take<dbus_uint32_t>(DBUS_TYPE_UINT32);
    if (!word) break;
    s.bits |= static_cast<std::uint64_t>(*word) << (32 * i);
  }
  return s;
}

Got<std::vector<Ref>> children_in(const Got<MessagePtr>& got) {
  auto list = container_in(got, DBUS_TYPE_ARRAY);
  if (!list) return std::unexpected(list.error());
  std::vector<Ref> out;
  for (std::size_t n = 0;; ++n) {
    auto so = list->enter(DBUS_TYPE_STRUCT);
    if (!so) break;
    // More than we look at: the list is not seen whole.
    if (n == kMaxChildren) return std::unexpected(Fault::Failed);
    if (Ref c = ref_in(*so)) out.push_back(std::move(c));
  }
  return out;
}

// An answer that is one reference: "(so)".
Got<Ref> one_ref_in(const Got<MessagePtr>& got) {
  auto so = container_in(got, DBUS_TYPE_STRUCT);
  if (!so) return std::unexpected(so.error());
  return ref_in(*so);
}

Got<std::vector<std::string>> strings_in(const Got<MessagePtr>& got) {
  auto list = container_in(got, DBUS_TYPE_ARRAY);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> out;
  while (auto s = list->text()) out.push_back(std::move(*s));
  return out;
}

Got<Extents> extents_in(const Got<MessagePtr>& got) {
  auto box = container_in(got, DBUS_TYPE_STRUCT);
  if (!box) return std::unexpected(box.error());
  Extents e;
  for (std::int32_t* field : {&e.x, &e.y, &e.width, &e.height}) {
    auto v = box->take<dbus_int32_t>(DBUS_TYPE_INT32);
    if (!v) return std::unexpected(Fault::Failed);
    *field = *v;
  }
  return e;
}

Got<bool> truth_in(const Got<MessagePtr>& got) {
  auto b = number_in<dbus_bool_t, DBUS_TYPE_BOOLEAN>(got);
  if (!b) return std::unexpected(b.error());
  return *b != FALSE;
}

Got<std::string> text_in(const Got<MessagePtr>& got) {
  if (!got) return std::unexpected(got.error());
  Reader r(got->get());
  auto s = r.text();
  if (!s) return std::unexpected(Fault::Failed);
  return std::move(*s);
}

// Property answers ("v"), by the type the value must have.
Got<std::string> text_property(const Got<MessagePtr>& got) {
  if (!got) return std::unexpected(got.error());
  auto v = variant_in(got->get(), "s");
  auto s = v ? v->text() : std::nullopt;
  if (!s) return std::unexpected(Fault::Failed);
  return std::move(*s);
}

// An answer that is a range: "ii".
Got<std::pair<std::int32_t, std::int32_t>> range_in(const Got<MessagePtr>& got) {
  if (!got) return std::unexpected(got.error());
  Reader reader(got->get());
  auto start = reader.take<dbus_int32_t>(DBUS_TYPE_INT32);
  auto end = reader.take<dbus_int32_t>(DBUS_TYPE_INT32);
  if (!start || !end) return std::unexpected(Fault::Failed);
  return std::pair<std::int32_t, std::int32_t>{*start, *end};
}

Got<Ref> ref_property(const Got<MessagePtr>& got) {
  if (!got) return std::unexpected(got.error());
  auto v = variant_in(got->get(), "(so)");
  auto so = v ? v->enter(DBUS_TYPE_STRUCT) : std::nullopt;
  if (!so) return std::unexpected(Fault::Failed);
  return ref_in(*so);
}

}  // namespace computer::x11::bus
