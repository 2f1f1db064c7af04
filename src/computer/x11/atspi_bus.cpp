#include "computer/x11/atspi_bus.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace computer::x11::bus {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";
// The longest list of children taken from one object (a file chooser's table of a few thousand
// files lists every cell); a longer one is not seen whole and reads as a failure. The largest
// message taken bounds it further.
constexpr std::size_t kMaxChildren = std::size_t{1} << 16;
// The largest message taken from the bus (the bus itself passes up to 128 MiB): no honest answer
// to our questions comes near it, and a larger one ends the connection before its body is read
// (libdbus tells no sender before that).
constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;
// What may wait in the connection's incoming queue before it stops reading from the socket.
constexpr long kMaxQueuedBytes = 16L << 20;
// The most calls written at once: a level of a walk larger than this is asked in parts, each
// sent only while the deadline holds.
constexpr std::size_t kMaxCallsAtOnce = 512;
// The most unasked messages (late answers, anything sent to our name) one call may drain. A
// connection that brings more is left for a fresh one with a new name, so that one app's
// flood or its late answers cannot hold up the reads of the others.
constexpr int kMaxDrained = 256;
// How long one wait for the socket lasts at most: an answer another thread took off the socket
// is seen by its caller within this.
constexpr int kWaitSliceMs = 4;
// The most bus names whose process is remembered.
constexpr std::size_t kMaxKnownPids = 1024;
// An app that owes answers to this many calls given up is asked more only once it has paid one
// back (a call waits for that within its own time) or the while below has passed since it was
// last given up on.
constexpr int kMaxOwed = 3;
constexpr auto kDebtLife = std::chrono::seconds(5);
constexpr std::size_t kMaxDebtors = 256;
// An app that has sent nothing at all (no answer, late or in time) for this long since the first
// call it did not answer was asked is not waited for any longer, nor asked, until it says
// something or the while above has passed since it was last given up on.
constexpr auto kMaxSilence = std::chrono::seconds(3);
// A connection the bus has not let in (authenticated and welcomed) for this long is given up for
// a fresh one.
constexpr auto kMaxOpening = std::chrono::seconds(30);

// The unasked messages the calling thread has dispatched (and dropped) during its current call.
thread_local int t_drained = 0;

}  // namespace

using Clock = std::chrono::steady_clock;

// The apps that owe answers to calls given up (at their deadline, or when the connection broke
// while they were awaited), by unique bus name. Every call given up is still answered, late, or
// with more than we take, and the one bus daemon moves each answer at the cost of every other
// app's calls: asking again and again an app that does not answer in time (or answers 100 MB)
// would pile up work on the bus that other apps' reads wait behind. A break is held against an
// app only once its answer, asked again on a fresh connection, broke that one too: anyone may
// send our name a message larger than we take.
struct Debts {
  struct Debt {
    int count = 0;
    Clock::time_point since{};  // the last call given up
    // When the first call it has not answered since it last said anything was asked.
    std::optional<Clock::time_point> quiet_since{};
    // When it last said anything (an answer we take, in time or late).
    std::optional<Clock::time_point> heard_at{};
    Clock::time_point barred_until{};
  };
  std::mutex mu;  // a leaf: held only to count
  std::map<std::string, Debt, std::less<>> of;

  // What a call does with an app: asks it; waits, within its own time, for an app that owes the
  // most but has answered lately (busy, not gone) to pay one back, then asks; or asks nothing (it
  // sent more than we take, has been silent too long, or owes the most and has not answered
  // lately).
  enum class Turn { Ask, Wait, Skip };
  Turn turn(std::string_view name, Clock::time_point now) {
    std::lock_guard lock(mu);
    const auto it = of.find(name);
    if (it == of.end()) return Turn::Ask;
    const Debt& debt = it->second;
    if (now < debt.barred_until) return Turn::Skip;
    // Owed long enough: its answers went to a connection since left, or never came.
    if (now - debt.since > kDebtLife) return Turn::Ask;
    if (debt.quiet_since && now - *debt.quiet_since >= kMaxSilence) return Turn::Skip;
    if (debt.count < kMaxOwed) return Turn::Ask;
    return debt.heard_at && now - *debt.heard_at <= kDebtLife ? Turn::Wait : Turn::Skip;
  }
  // How long a call to the app is awaited at most: while it has been silent for less than the
  // most.
  std::optional<Clock::time_point> quiet_limit(std::string_view name) {
    std::lock_guard lock(mu);
    const auto it = of.find(name);
    if (it == of.end() || !it->second.quiet_since) return std::nullopt;
    return *it->second.quiet_since + kMaxSilence;
  }
  Debt& debt_of(const std::string& name, Clock::time_point now) {
    if (of.size() >= kMaxDebtors && !of.contains(name)) of.clear();
    Debt& debt = of[name];
    if (now - debt.since > kDebtLife && now >= debt.barred_until) debt = Debt{};
    return debt;
  }
  // `asked`: when the call given up was written.
  void gave_up(const std::string& name, Clock::time_point asked, Clock::time_point now) {
    // Only apps, by their unique names: the bus itself and well-known names never owe.
    if (!name.starts_with(':')) return;
    std::lock_guard lock(mu);
    Debt& debt = debt_of(name, now);
    ++debt.count;
    debt.since = now;
    if (!debt.quiet_since) debt.quiet_since = asked;
  }
  // It sent more than we take: it is asked nothing for a while.
  void bar(const std::string& name, Clock::time_point now) {
    if (!name.starts_with(':')) return;
    std::lock_guard lock(mu);
    Debt& debt = debt_of(name, now);
    debt.count = std::max(debt.count, kMaxOwed);
    debt.since = now;
    debt.barred_until = now + kDebtLife;
  }
  // Whether the app owes answers now.
  bool owes(std::string_view name) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    const auto it = of.find(name);
    return it != of.end() && now - it->second.since <= kDebtLife;
  }
  // It said something (an answer in time, or late): it is not silent.
  void heard(std::string_view name, Clock::time_point now) {
    std::lock_guard lock(mu);
    if (auto it = of.find(name); it != of.end()) {
      it->second.quiet_since.reset();
      it->second.heard_at = now;
    }
  }
  // A late answer: it pays back one call given up.
  void answered(std::string_view name) {
    std::lock_guard lock(mu);
    const auto it = of.find(name);
    if (it == of.end()) return;
    const auto now = Clock::now();
    it->second.quiet_since.reset();
    it->second.heard_at = now;
    if (--it->second.count <= 0 && now >= it->second.barred_until) of.erase(it);
  }
};

// The element each app last announced gaining the keyboard focus, by its unique bus name, as the
// apps tell whoever listens (what screen readers follow rather than searching the tree). An app's
// word about itself only: the reads verify it before they use it. Bounded: one element an app,
// and the apps of a few hundred names.
struct Focuses {
  std::mutex mu;  // a leaf
  std::map<std::string, std::string, std::less<>> of;

  void changed(std::string_view app, std::string_view path, bool gained) {
    std::lock_guard lock(mu);
    const auto it = of.find(app);
    if (!gained) {
      if (it != of.end() && it->second == path) of.erase(it);
      return;
    }
    if (it != of.end()) {
      it->second.assign(path);
      return;
    }
    if (of.size() >= kMaxDebtors) of.clear();
    of.emplace(std::string(app), std::string(path));
  }
  std::optional<std::string> of_app(std::string_view app) {
    std::lock_guard lock(mu);
    const auto it = of.find(app);
    if (it == of.end()) return std::nullopt;
    return it->second;
  }
};

// What the connection's filter writes into.
struct Inbox {
  Debts* debts;
  Focuses* focuses;
};

namespace {

// An app's "focused" state change, "(siiva{sv})": its element (the signal's path) gained the
// focus, or lost it. Only unique names: a signal always carries its sender's.
void took_focus_event(Focuses& focuses, std::string_view sender, DBusMessage* m) {
  const char* path = dbus_message_get_path(m);
  DBusMessageIter it;
  if (!path || !sender.starts_with(':') || !dbus_message_iter_init(m, &it)) return;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return;
  const char* detail = nullptr;
  dbus_message_iter_get_basic(&it, &detail);
  if (!detail || std::string_view(detail) != "focused" || !dbus_message_iter_next(&it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INT32)
    return;
  dbus_int32_t gained = 0;
  dbus_message_iter_get_basic(&it, &gained);
  focuses.changed(sender, path, gained != 0);
}

// No main loop dispatches our connection and nobody calls it: what comes unasked (the bus's
// greeting, a signal, an answer after its time-out, a flood) is dropped as it is dispatched, and
// counted; a late answer pays back what its app owes, and an app's "focused" event is kept.
// Answers to waiting calls are handed to their calls before filters.
DBusHandlerResult drop_unasked(DBusConnection*, DBusMessage* m, void* inbox_arg) {
  ++t_drained;
  const auto* inbox = static_cast<const Inbox*>(inbox_arg);
  const int type = dbus_message_get_type(m);
  const char* sender = dbus_message_get_sender(m);
  if (!inbox || !sender) return DBUS_HANDLER_RESULT_HANDLED;
  if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR)
    inbox->debts->answered(sender);
  else if (type == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_is_signal(m, kObjectEvents, "StateChanged"))
    took_focus_event(*inbox->focuses, sender, m);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// What is left of a deadline, in whole milliseconds; 0 once it has passed.
int remaining_ms(Deadline d) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

struct ErrorSlot {
  DBusError error;
  ErrorSlot() { dbus_error_init(&error); }
  ~ErrorSlot() { dbus_error_free(&error); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
};

using PendingPtr = util::handle<DBusPendingCall*, dbus_pending_call_unref>;

// A private connection is closed before it is let go (libdbus insists).
void close_private(DBusConnection* c) {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}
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

// An object reference (bus name, path). A name that is not a bus name is taken for no object: a
// call to it could not even be written.
Ref ref_in(Reader& so) {
  auto name = so.text();
  auto path = so.take<const char*>(DBUS_TYPE_OBJECT_PATH);
  if (!name || !path || name->empty() || std::string_view(*path) == kNullPath) return {};
  if (!dbus_validate_bus_name(name->c_str(), nullptr)) return {};
  return Ref{std::move(*name), *path};
}

// The value of a property's answer when it is of the type `sig`.
std::optional<Reader> variant_in(DBusMessage* m, std::string_view sig) {
  Reader r(m);
  auto v = r.enter(DBUS_TYPE_VARIANT);
  if (!v || v->signature() != sig) return std::nullopt;
  return v;
}

bool unsupported(const char* error) {
  const std::string_view e = error ? error : "";
  return e == DBUS_ERROR_UNKNOWN_METHOD || e == DBUS_ERROR_UNKNOWN_INTERFACE || e == DBUS_ERROR_UNKNOWN_PROPERTY;
}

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

MessagePtr new_hello() {
  return MessagePtr(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
}

// Asks the bus for every app's "focused" state changes, and tells the registry that someone
// listens for them (the toolkits' bridges send only the events someone listens for). Neither
// answer is awaited: a connection just let in is not held up for them, and the registry forgets
// the listener with the connection.
void listen_for_focus(DBusConnection* conn) {
  const char* rule = "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'";
  const char* event = "object:state-changed:focused";
  MessagePtr match(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch"));
  MessagePtr listen(dbus_message_new_method_call(kRegistry, "/org/a11y/atspi/registry", kRegistry, "RegisterEvent"));
  for (auto [m, arg] : {std::pair{match.get(), rule}, std::pair{listen.get(), event}}) {
    if (!m || !dbus_message_append_args(m, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) continue;
    dbus_message_set_no_reply(m, TRUE);
    dbus_message_set_auto_start(m, FALSE);
    dbus_connection_send(conn, m, nullptr);
  }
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

template <class T, int Type>
Got<T> number_in(const Got<MessagePtr>& got) {
  if (!got) return std::unexpected(got.error());
  Reader r(got->get());
  auto v = r.take<T>(Type);
  if (!v) return std::unexpected(Fault::Failed);
  return *v;
}

// The container an answer is made of (the answer's signature was checked when it came).
Got<Reader> container_in(const Got<MessagePtr>& got, int type) {
  if (!got) return std::unexpected(got.error());
  Reader r(got->get());
  auto inner = r.enter(type);
  if (!inner) return std::unexpected(Fault::Failed);
  return std::move(*inner);
}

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

template <class T, int Type>
Got<T> number_property(const Got<MessagePtr>& got) {
  if (!got) return std::unexpected(got.error());
  const char signature[] = {static_cast<char>(Type), '\0'};
  auto v = variant_in(got->get(), signature);
  auto n = v ? v->take<T>(Type) : std::nullopt;
  if (!n) return std::unexpected(Fault::Failed);
  return *n;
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

// A failure for each of `n` calls: what a call not asked, or not answered in time, gets.
std::vector<Got<Reply>> all_failed(std::size_t n) {
  std::vector<Got<Reply>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::unexpected(Fault::Failed));
  return out;
}

}  // namespace

// ---- the connection ------------------------------------------------------------------------------

struct Connection::Link {
  // What the filter writes into: outlives the connection.
  std::shared_ptr<Debts> debts;
  std::shared_ptr<Focuses> focuses;
  Inbox inbox{};
  ConnectionPtr conn;
  PendingPtr hello;  // the bus's welcome
  std::string address;
  Clock::time_point began{};
  std::string server_id;  // the bus's own id: another bus, or the same restarted, has another
};

void unref_message(DBusMessage* m) { dbus_message_unref(m); }

Connection::Connection() : debts_(std::make_shared<Debts>()), focuses_(std::make_shared<Focuses>()) {}
Connection::~Connection() = default;

std::shared_ptr<Connection::Link> Connection::open(const std::string& address) {
  if (address.empty()) return nullptr;
  auto link = std::make_shared<Link>();
  link->debts = debts_;
  link->conn = connect_bus(address);
  if (!link->conn) return nullptr;
  DBusConnection* conn = link->conn.get();
  dbus_connection_set_max_message_size(conn, static_cast<long>(kMaxAnswerBytes));
  dbus_connection_set_max_received_size(conn, kMaxQueuedBytes);
  link->focuses = focuses_;
  link->inbox = Inbox{link->debts.get(), link->focuses.get()};
  if (!dbus_connection_add_filter(conn, drop_unasked, &link->inbox, nullptr)) return nullptr;
  // Said now, answered once the bus has authenticated us: whichever call reads the connection
  // next moves it on, each within its own deadline.
  const MessagePtr hello = new_hello();
  DBusPendingCall* pending = nullptr;
  if (!hello || !dbus_connection_send_with_reply(conn, hello.get(), &pending, DBUS_TIMEOUT_INFINITE) || !pending)
    return nullptr;
  link->hello.reset(pending);
  link->address = address;
  link->began = Clock::now();
  return link;
}

std::shared_ptr<Connection::Link> Connection::get(Deadline d) {
  // A connection that the bus turned away (or that broke while opening) is given up, the bus's
  // address asked again, and another opened, once within the call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Link> opening;
    std::string address;
    {
      std::lock_guard lock(mu_);
      if (link_ && dbus_connection_get_is_connected(link_->conn.get())) return link_;
      if (opening_ && Clock::now() - opening_->began > kMaxOpening) opening_.reset();
      opening = opening_;
      address = address_;
    }
    if (!opening) {
      opening = open(address);
      if (!opening) {
        address = bus_address(d);
        opening = open(address);
        if (!opening) return nullptr;
      }
      std::lock_guard lock(mu_);
      // Two threads that began at once go on with the first one's.
      if (opening_) opening = opening_;
      else opening_ = opening;
    }
    if (!await(opening->conn.get(), opening->hello.get(), d)) {
      // Not let in yet: the next call goes on with it.
      if (dbus_connection_get_is_connected(opening->conn.get())) return nullptr;
      std::lock_guard lock(mu_);
      if (opening_ == opening) opening_.reset();
      address_.clear();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Another thread saw the welcome first and took the connection in.
      if (opening_ != opening) {
        if (link_ && dbus_connection_get_is_connected(link_->conn.get())) return link_;
        continue;
      }
      opening_.reset();
    }
    // The pending call itself stays with the connection: another thread may still be looking
    // at it.
    const MessagePtr welcome(dbus_pending_call_steal_reply(opening->hello.get()));
    if (!welcomed(welcome.get())) {
      std::lock_guard lock(mu_);
      address_.clear();
      continue;
    }
    listen_for_focus(opening->conn.get());
    if (const DBusText id{dbus_connection_get_server_id(opening->conn.get())}) opening->server_id = id.get();
    bool another_bus = false;
    std::shared_ptr<Link> out;
    {
      std::lock_guard lock(mu_);
      address_ = opening->address;
      // A fresh connection to the same bus (the last one was left or dropped) keeps what was
      // learnt of names; another bus gives its names again to other processes.
      another_bus = opening->server_id.empty() || opening->server_id != server_id_;
      if (another_bus) {
        ++generation_;
        pids_.clear();
        server_id_ = opening->server_id;
      }
      if (!link_ || !dbus_connection_get_is_connected(link_->conn.get())) link_ = std::move(opening);
      out = link_;
    }
    if (another_bus) {
      std::lock_guard lock(debts_->mu);
      debts_->of.clear();
    }
    return out;
  }
  return nullptr;
}

void Connection::leave(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
  if (link_ == link) link_.reset();
}

bool Connection::ready(Deadline deadline) { return get(deadline) != nullptr; }

std::uint64_t Connection::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

// One round of calls on one connection, the steps of `call_all` in their order: who may be asked
// (`take_turns`), every call written at once (`write`), the answers awaited to the deadline
// (`await`), what came taken and what the apps owe settled (`settle`); what a break cut off is
// then asked again on a fresh connection (`Connection::ask_again`).
struct Connection::Round {
  Round(Connection& connection, std::shared_ptr<Link> l, const std::vector<Request>& asked, Deadline deadline)
      : self(connection),
        link(std::move(l)),
        conn(link ? link->conn.get() : nullptr),
        requests(asked),
        d(deadline),
        out(all_failed(asked.size())) {}

  std::vector<bool> take_turns();
  void write(const std::vector<bool>& may_ask);
  void await();
  void settle(bool after_break);

  Connection& self;
  const std::shared_ptr<Link> link;
  DBusConnection* const conn;
  const std::vector<Request>& requests;
  const Deadline d;
  std::vector<Got<Reply>> out;
  std::vector<PendingPtr> pending;
  Clock::time_point asked_at{};
  // Too much came unasked while the answers were awaited.
  bool flooded = false;
  // The connection broke while the answers were awaited (the bus went, or a message larger than
  // we take came).
  bool broke = false;
  std::vector<std::size_t> cut;  // the calls the break cut off
};

std::vector<bool> Connection::Round::take_turns() {
  // An app that sent more than we take, or has been silent too long, is asked nothing; one that
  // owes answers to calls given up is asked once it has paid one back, which is waited for within
  // the deadline (it is busy, not gone: its late answers are taken in as they come).
  std::vector<Debts::Turn> turns(requests.size(), Debts::Turn::Ask);
  const auto turns_now = [&] {
    const auto now = Clock::now();
    bool waiting = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (turns[i] == Debts::Turn::Skip) continue;
      turns[i] = self.debts_->turn(requests[i].at->name, now);
      waiting = waiting || turns[i] == Debts::Turn::Wait;
    }
    return waiting;
  };
  if (turns_now()) {
    dbus_connection_read_write(conn, 0);
    while (t_drained <= kMaxDrained && dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    while (turns_now() && t_drained <= kMaxDrained && remaining_ms(d) > 0 &&
           dbus_connection_read_write_dispatch(conn, std::min(remaining_ms(d), kWaitSliceMs))) {
    }
  }
  std::vector<bool> may_ask(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) may_ask[i] = turns[i] == Debts::Turn::Ask;
  return may_ask;
}

void Connection::Round::write(const std::vector<bool>& may_ask) {
  const int ms = remaining_ms(d);
  asked_at = Clock::now();
  // Every call is written at once, each with what is left of the deadline as its time-out, then
  // the answers are read as they come: the apps work through them together.
  pending.resize(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Ref& at = *requests[i].at;
    const Call& q = requests[i].call;
    if (!may_ask[i] || !at || !dbus_validate_path(at.path.c_str(), nullptr)) continue;
    MessagePtr m(dbus_message_new_method_call(at.name.c_str(), at.path.c_str(), q.iface, q.method));
    if (!m) continue;
    dbus_message_set_auto_start(m.get(), FALSE);
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    bool written = true;
    for (const Arg& a : q.args) {
      switch (a.kind) {
        case Arg::Kind::Int: {
          const auto v = static_cast<dbus_int32_t>(a.number);
          written = dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v) && written;
          break;
        }
        case Arg::Kind::Uint: {
          const auto v = static_cast<dbus_uint32_t>(a.number);
          written = dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v) && written;
          break;
        }
        case Arg::Kind::Truth: {
          const dbus_bool_t v = a.number != 0 ? TRUE : FALSE;
          written = dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &v) && written;
          break;
        }
        case Arg::Kind::Text: {
          const char* v = a.text.c_str();
          written = dbus_validate_utf8(v, nullptr) && dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &v) &&
                    written;
          break;
        }
        case Arg::Kind::Rule: written = append_rule(&it, a.states, a.roles) && written; break;
      }
    }
    DBusPendingCall* p = nullptr;
    if (!written || !dbus_connection_send_with_reply(conn, m.get(), &p, ms) || !p) continue;
    pending[i].reset(p);
  }
  // Written out within the deadline (dbus_connection_flush would wait as long as the bus does
  // not read); what is still unwritten goes out as the answers are awaited.
  while (dbus_connection_has_messages_to_send(conn) && dbus_connection_get_is_connected(conn)) {
    const int left = remaining_ms(d);
    if (left <= 0) break;
    dbus_connection_read_write(conn, std::min(left, kWaitSliceMs));
  }
}

void Connection::Round::await() {
  // The answers are awaited here, not by dbus_pending_call_block: that one reads everything in
  // front of an answer into memory and searches it all again for every message, and keeps
  // waiting past the deadline. Here each turn dispatches one message (an answer completes its
  // call, whichever thread waits for it; anything else is dropped) or waits briefly for the
  // socket, and the wait ends at the deadline or when too much came unasked.
  // An app silent since a call it did not answer was asked is awaited only until it has been
  // silent for the most; the others' calls are still awaited to the deadline.
  std::map<std::string_view, std::optional<Clock::time_point>> limits;
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (pending[i] && !limits.contains(requests[i].at->name))
      limits.emplace(requests[i].at->name, self.debts_->quiet_limit(requests[i].at->name));
  for (std::size_t i = 0; i < requests.size() && !flooded; ++i) {
    if (!pending[i]) continue;
    const auto& limit = limits[requests[i].at->name];
    const Deadline until = limit ? std::min(d, *limit) : d;
    while (!dbus_pending_call_get_completed(pending[i].get())) {
      const int left = remaining_ms(until);
      if (left <= 0) break;
      if (t_drained > kMaxDrained) {
        flooded = true;
        break;
      }
      // False once the connection is gone: its calls are then completed with an error.
      if (!dbus_connection_read_write_dispatch(conn, std::min(left, kWaitSliceMs))) break;
    }
    if (remaining_ms(d) <= 0) break;
  }
}

void Connection::Round::settle(bool after_break) {
  int cancelled = 0;
  // The apps whose calls were given up (each once), and the calls the connection ended by
  // breaking while they were awaited (the bus went, or a message larger than we take came).
  broke = !dbus_connection_get_is_connected(conn);
  std::vector<std::string_view> given_up, heard;
  const auto add = [](std::vector<std::string_view>& to, std::string_view name) {
    if (std::find(to.begin(), to.end(), name) == to.end()) to.push_back(name);
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!pending[i]) continue;
    if (!dbus_pending_call_get_completed(pending[i].get())) {
      // Its answer, should it still come, is dropped unread by whichever call dispatches it.
      dbus_pending_call_cancel(pending[i].get());
      if (broke) {
        cut.push_back(i);
        continue;
      }
      ++cancelled;
      add(given_up, requests[i].at->name);
      continue;
    }
    MessagePtr reply(dbus_pending_call_steal_reply(pending[i].get()));
    const char* error = reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR
                            ? dbus_message_get_error_name(reply.get())
                            : nullptr;
    // What libdbus answers a call the break ended is no answer of the app's.
    if (broke && (!reply || (error && (std::string_view(error) == DBUS_ERROR_NO_REPLY ||
                                       std::string_view(error) == DBUS_ERROR_DISCONNECTED)))) {
      cut.push_back(i);
      continue;
    }
    if (!reply) continue;
    const char* sender = dbus_message_get_sender(reply.get());
    const std::string_view from = sender ? sender : "";
    if (from == requests[i].at->name) add(heard, requests[i].at->name);
    if (error) {
      Fault f = fault_of(error);
      // Only the bus can say that no process has a name: an app saying so of itself is failing.
      if (f == Fault::NoOwner && from != DBUS_SERVICE_DBUS) f = Fault::Failed;
      out[i] = std::unexpected(f);
      continue;
    }
    if (!dbus_message_has_signature(reply.get(), requests[i].call.reply)) continue;
    out[i] = Reply(reply.release());
  }
  const auto now = Clock::now();
  // An app that answered some of the calls is not silent, whatever it left unanswered.
  for (std::string_view name : given_up) self.debts_->gave_up(std::string(name), asked_at, now);
  for (std::string_view name : heard) self.debts_->heard(name, now);
  // So many answers still to come would hold up the next calls: they go to a connection left.
  if (flooded || cancelled > kMaxDrained) self.leave(link);
  // A message larger than we take ends the connection before its sender can be told, and may be
  // any app's (an unasked one, or a late answer): what the break cut off is asked again on a
  // fresh connection, once and within the deadline, of the apps that owe nothing. When that one
  // breaks too with one app's calls alone awaited, that app's answer broke both: it is barred.
  if (broke && after_break) {
    std::vector<std::string_view> awaited;
    for (std::size_t i : cut) add(awaited, requests[i].at->name);
    if (awaited.size() == 1) self.debts_->bar(std::string(awaited.front()), now);
  }
}

std::vector<Got<Reply>> Connection::call_all(const std::vector<Request>& requests, Deadline d, bool after_break) {
  auto link = get(d);
  if (link && remaining_ms(d) > 0 && requests.size() > kMaxCallsAtOnce) return call_in_parts(requests, d, after_break);
  Round round(*this, link, requests, d);
  if (!link || remaining_ms(d) <= 0 || requests.empty()) return std::move(round.out);
  t_drained = 0;
  const std::vector<bool> may_ask = round.take_turns();
  if (remaining_ms(d) <= 0) return std::move(round.out);
  round.write(may_ask);
  round.await();
  round.settle(after_break);
  if (round.broke && !after_break && remaining_ms(d) > 0) ask_again(round);
  return std::move(round.out);
}

std::vector<Got<Reply>> Connection::call_in_parts(const std::vector<Request>& requests, Deadline d, bool after_break) {
  std::vector<Got<Reply>> out = all_failed(requests.size());
  // Asked in parts, the next only while the deadline holds; what is not asked fails.
  for (std::size_t from = 0; from < requests.size() && remaining_ms(d) > 0; from += kMaxCallsAtOnce) {
    const std::size_t to = std::min(requests.size(), from + kMaxCallsAtOnce);
    std::vector<Request> part(requests.begin() + static_cast<std::ptrdiff_t>(from),
                              requests.begin() + static_cast<std::ptrdiff_t>(to));
    std::vector<Got<Reply>> got = call_all(part, d, after_break);
    for (std::size_t k = 0; k < got.size(); ++k) out[from + k] = std::move(got[k]);
  }
  return out;
}

// What a break cut off (see `Round::settle`), asked again on a fresh connection, once and within
// the deadline, of the apps that owe nothing.
void Connection::ask_again(Round& round) {
  std::vector<std::size_t> again;
  std::vector<Request> asked;
  for (std::size_t i : round.cut)
    if (!debts_->owes(round.requests[i].at->name)) {
      again.push_back(i);
      asked.push_back(round.requests[i]);
    }
  if (!asked.empty()) {
    std::vector<Got<Reply>> got = call_all(asked, round.d, true);
    for (std::size_t k = 0; k < got.size(); ++k) round.out[again[k]] = std::move(got[k]);
  }
}

Got<Reply> Connection::call(const Ref& at, Call c, Deadline d) {
  if (!at) return std::unexpected(Fault::Failed);
  std::vector<Request> one;
  one.push_back(Request{&at, std::move(c)});
  return std::move(call_all(one, d).front());
}

// ---- the questions -------------------------------------------------------------------------------

template <class T>
struct Connection::Question {
  Call call;
  Got<T> (*read)(const Got<Reply>&);
  // How an object that does not have the method is asked instead.
  Got<T> (Connection::*otherwise)(const Ref&, Deadline) = nullptr;
};

struct Connection::Questions {
  static Call property(const char* iface, const char* prop) {
    return {kProperties, "Get", {{Arg::Kind::Text, 0, iface}, {Arg::Kind::Text, 0, prop}}, "v"};
  }
  static std::vector<Arg> point(std::int32_t x, std::int32_t y, Coords c) {
    return {{Arg::Kind::Int, x}, {Arg::Kind::Int, y}, {Arg::Kind::Uint, static_cast<std::int64_t>(c)}};
  }

  // Of the bus itself.
  static Question<dbus_uint32_t> pid(const std::string& name) {
    return {{DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID", {{Arg::Kind::Text, 0, name}}, "u"},
            number_in<dbus_uint32_t, DBUS_TYPE_UINT32>};
  }
  // Of any accessible object.
  static Question<States> states() { return {{kAccessible, "GetState", {}, "au"}, states_in}; }
  static Question<std::uint32_t> role() {
    return {{kAccessible, "GetRole", {}, "u"}, number_in<dbus_uint32_t, DBUS_TYPE_UINT32>};
  }
  static Question<std::vector<Ref>> children() {
    return {{kAccessible, "GetChildren", {}, "a(so)"}, children_in, &Connection::children_one_by_one};
  }
  static Question<std::int32_t> child_count() {
    return {property(kAccessible, "ChildCount"), number_property<dbus_int32_t, DBUS_TYPE_INT32>};
  }
  static Question<Ref> child_at(std::int32_t index) {
    return {{kAccessible, "GetChildAtIndex", {{Arg::Kind::Int, index}}, "(so)"}, one_ref_in};
  }
  static Question<Ref> parent() { return {property(kAccessible, "Parent"), ref_property}; }
  // Of an object that offers the Collection (AT-SPI's canonical order, the whole tree below).
  static Question<std::vector<Ref>> matches(const Match& m, std::int32_t count) {
    std::vector<unsigned> states, roles;
    for (unsigned b = 0; b < 64; ++b)
      if (m.states.has(b)) states.push_back(b);
    for (std::uint32_t r : m.roles) roles.push_back(r);
    Arg rule{Arg::Kind::Rule};
    rule.states = bit_words(states, 2);
    rule.roles = bit_words(roles, 4);
    constexpr std::int64_t kCanonical = 1;
    return {{"org.a11y.atspi.Collection",
             "GetMatches",
             {std::move(rule), {Arg::Kind::Uint, kCanonical}, {Arg::Kind::Int, count}, {Arg::Kind::Truth, 1}},
             "a(so)"},
            children_in};
  }
  static Question<std::string> name() { return {property(kAccessible, "Name"), text_property}; }
  static Question<std::string> description() { return {property(kAccessible, "Description"), text_property}; }
  static Question<std::vector<std::string>> interfaces() {
    return {{kAccessible, "GetInterfaces", {}, "as"}, strings_in};
  }
  // Of an app.
  static Question<std::string> toolkit() {
    return {property("org.a11y.atspi.Application", "ToolkitName"), text_property};
  }
  static Question<std::string> toolkit_version() {
    return {property("org.a11y.atspi.Application", "Version"), text_property};
  }
  // Of a component.
  static Question<Extents> extents(Coords c) {
    return {{kComponent, "GetExtents", {{Arg::Kind::Uint, static_cast<std::int64_t>(c)}}, "(iiii)"}, extents_in};
  }
  static Question<bool> contains(std::int32_t x, std::int32_t y, Coords c) {
    return {{kComponent, "Contains", point(x, y, c), "b"}, truth_in};
  }
  static Question<Ref> accessible_at_point(std::int32_t x, std::int32_t y, Coords c) {
    return {{kComponent, "GetAccessibleAtPoint", point(x, y, c), "(so)"}, one_ref_in};
  }
  // Of a text.
  static Question<std::int32_t> characters() {
    return {property(kText, "CharacterCount"), number_property<dbus_int32_t, DBUS_TYPE_INT32>};
  }
  static Question<std::int32_t> selections() {
    return {{kText, "GetNSelections", {}, "i"}, number_in<dbus_int32_t, DBUS_TYPE_INT32>};
  }
  static Question<std::int32_t> caret() {
    return {property(kText, "CaretOffset"), number_property<dbus_int32_t, DBUS_TYPE_INT32>};
  }
  static Question<std::string> text(std::int32_t start, std::int32_t end) {
    return {{kText, "GetText", {{Arg::Kind::Int, start}, {Arg::Kind::Int, end}}, "s"}, text_in};
  }
  static Question<std::pair<std::int32_t, std::int32_t>> selection(std::int32_t index) {
    return {{kText, "GetSelection", {{Arg::Kind::Int, index}}, "ii"}, range_in};
  }
  // Of a value.
  static Question<double> current_value() {
    return {property("org.a11y.atspi.Value", "CurrentValue"), number_property<double, DBUS_TYPE_DOUBLE>};
  }
};

template <class T>
Got<T> Connection::answer(const Ref& r, const Question<T>& q, const Got<Reply>& got, Deadline d) {
  Got<T> out = q.read(got);
  if (!out && out.error() == Fault::Unsupported && q.otherwise) return (this->*q.otherwise)(r, d);
  return out;
}

template <class T>
Got<T> Connection::ask(const Ref& r, const Question<T>& q, Deadline d) {
  return answer(r, q, call(r, q.call, d), d);
}

// ---- the reads -----------------------------------------------------------------------------------

std::optional<Ref> Connection::announced_focus(const std::string& app, Deadline d) {
  auto link = get(d);
  if (!link || !app.starts_with(':')) return std::nullopt;
  // What came since the last call is taken in first: the latest events are among it.
  DBusConnection* conn = link->conn.get();
  t_drained = 0;
  for (int round = 0; round < 16 && t_drained <= kMaxDrained && dbus_connection_read_write(conn, 0); ++round) {
    if (dbus_connection_get_dispatch_status(conn) != DBUS_DISPATCH_DATA_REMAINS) break;
    while (t_drained <= kMaxDrained && dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
    }
  }
  auto path = focuses_->of_app(app);
  if (!path || !dbus_validate_path(path->c_str(), nullptr) || *path == kNullPath) return std::nullopt;
  return Ref{app, std::move(*path)};
}

Got<std::vector<Ref>> Connection::apps(Deadline d) { return children(Ref{kRegistry, std::string(kAppRootPath)}, d); }

Got<std::int32_t> Connection::pid_of(const std::string& name, Deadline d) {
  {
    std::lock_guard lock(mu_);
    if (auto it = pids_.find(name); it != pids_.end()) return it->second;
  }
  const Ref bus{DBUS_SERVICE_DBUS, DBUS_PATH_DBUS};
  const std::uint64_t asked_on = generation();
  auto pid = ask(bus, Questions::pid(name), d);
  if (!pid) return std::unexpected(pid.error());
  const auto p = static_cast<std::int32_t>(std::min<dbus_uint32_t>(*pid, INT32_MAX));
  std::lock_guard lock(mu_);
  // An answer from a bus that has since been replaced is not kept for the new one. Names of apps
  // long gone are forgotten with the rest once there are many.
  if (generation_ == asked_on) {
    if (pids_.size() >= kMaxKnownPids) pids_.clear();
    pids_[name] = p;
  }
  return p;
}

Got<std::uint32_t> Connection::role(const Ref& r, Deadline d) { return ask(r, Questions::role(), d); }

Got<States> Connection::states(const Ref& r, Deadline d) { return ask(r, Questions::states(), d); }

Got<std::string> Connection::name(const Ref& r, Deadline d) { return ask(r, Questions::name(), d); }

Got<std::string> Connection::description(const Ref& r, Deadline d) { return ask(r, Questions::description(), d); }

Got<Ref> Connection::parent(const Ref& r, Deadline d) { return ask(r, Questions::parent(), d); }

Got<std::vector<Ref>> Connection::children(const Ref& r, Deadline d) { return ask(r, Questions::children(), d); }

std::vector<Facts> Connection::look(const std::vector<Ref>& refs, const Ask& ask, Deadline d) {
  return look_each(refs, std::vector<Ask>(refs.size(), ask), d);
}

std::vector<Facts> Connection::look_each(const std::vector<Ref>& refs, const std::vector<Ask>& asks, Deadline d) {
  std::vector<Facts> out(refs.size());
  // Nothing asked is nothing answered: every fact reads as a failure.
  if (asks.size() != refs.size()) return out;
  std::vector<Request> requests;
  // Where each answer goes: taken by its question's reader into its object's facts.
  std::vector<std::function<void(const Got<Reply>&)>> into;
  const auto add = [&]<class T>(std::size_t i, Question<T> q, Got<T> Facts::*field) {
    requests.push_back({&refs[i], q.call});
    into.emplace_back([this, &at = refs[i], &fact = out[i].*field, q = std::move(q), d](const Got<Reply>& got) {
      fact = answer(at, q, got, d);
    });
  };
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Ask& ask = asks[i];
    if (ask.states) add(i, Questions::states(), &Facts::states);
    if (ask.role) add(i, Questions::role(), &Facts::role);
    if (ask.children) add(i, Questions::children(), &Facts::children);
    if (ask.parent) add(i, Questions::parent(), &Facts::parent);
    if (ask.name) add(i, Questions::name(), &Facts::name);
    if (ask.interfaces) add(i, Questions::interfaces(), &Facts::interfaces);
    if (ask.screen_extents) add(i, Questions::extents(Coords::Screen), &Facts::screen_extents);
    if (ask.window_extents) add(i, Questions::extents(Coords::Window), &Facts::window_extents);
    if (ask.point) add(i, Questions::contains(ask.point->first, ask.point->second, ask.coords), &Facts::inside);
    if (ask.characters) add(i, Questions::characters(), &Facts::characters);
    if (ask.selections) {
      add(i, Questions::selections(), &Facts::selections);
      add(i, Questions::caret(), &Facts::caret);
    }
  }
  const std::vector<Got<Reply>> answers = call_all(requests, d);
  for (std::size_t k = 0; k < answers.size(); ++k) into[k](answers[k]);
  return out;
}

// For the objects that cannot list their children in one call: each child asked by its index,
// all at once. A child that does not answer, or more children than we look at, leave the list
// unseen; an index the app no longer has (the list shrank meanwhile) is no child.
Got<std::vector<Ref>> Connection::children_one_by_one(const Ref& r, Deadline d) {
  auto count = ask(r, Questions::child_count(), d);
  if (!count) return std::unexpected(count.error());
  if (*count < 0 || static_cast<std::size_t>(*count) > kMaxChildren) return std::unexpected(Fault::Failed);
  std::vector<Request> requests;
  requests.reserve(static_cast<std::size_t>(*count));
  for (std::int32_t i = 0; i < *count; ++i) requests.push_back(Request{&r, Questions::child_at(i).call});
  std::vector<Ref> out;
  for (const Got<Reply>& got : call_all(requests, d)) {
    auto child = one_ref_in(got);
    if (!child) return std::unexpected(child.error() == Fault::Gone ? Fault::Gone : Fault::Failed);
    if (*child) out.push_back(std::move(*child));
  }
  return out;
}

Got<Connection::Ends> Connection::child_ends(const Ref& r, std::size_t most, std::size_t ends, Deadline d) {
  auto count = ask(r, Questions::child_count(), d);
  if (!count) return std::unexpected(count.error());
  if (*count < 0 || static_cast<std::size_t>(*count) > kMaxChildren) return std::unexpected(Fault::Failed);
  const auto n = static_cast<std::size_t>(*count);
  if (n <= most) {
    auto all = children(r, d);
    if (!all) return std::unexpected(all.error());
    return Ends{std::move(*all), all->size()};
  }
  std::vector<Request> requests;
  for (std::size_t i = 0; i < n; ++i)
    if (i < ends || i >= n - ends)
      requests.push_back(Request{&r, Questions::child_at(static_cast<std::int32_t>(i)).call});
  Ends out{{}, n};
  for (const Got<Reply>& got : call_all(requests, d)) {
    auto child = one_ref_in(got);
    if (!child) return std::unexpected(child.error() == Fault::Gone ? Fault::Gone : Fault::Failed);
    if (*child) out.children.push_back(std::move(*child));
  }
  return out;
}

Got<std::vector<Ref>> Connection::matches(const Ref& r, const Match& m, std::int32_t count, Deadline d) {
  return ask(r, Questions::matches(m, count), d);
}

Got<std::string> Connection::toolkit(const Ref& app, Deadline d) { return ask(app, Questions::toolkit(), d); }
Got<std::string> Connection::toolkit_version(const Ref& app, Deadline d) {
  return ask(app, Questions::toolkit_version(), d);
}

Got<bool> Connection::contains(const Ref& r, std::int32_t x, std::int32_t y, Coords c, Deadline d) {
  return ask(r, Questions::contains(x, y, c), d);
}

Got<Ref> Connection::accessible_at_point(const Ref& r, std::int32_t x, std::int32_t y, Coords c, Deadline d) {
  return ask(r, Questions::accessible_at_point(x, y, c), d);
}

Got<Extents> Connection::extents(const Ref& r, Coords c, Deadline d) { return ask(r, Questions::extents(c), d); }

Got<std::string> Connection::text(const Ref& r, std::int32_t start, std::int32_t end, Deadline d) {
  return ask(r, Questions::text(start, end), d);
}

Got<std::pair<std::int32_t, std::int32_t>> Connection::selection(const Ref& r, std::int32_t index, Deadline d) {
  return ask(r, Questions::selection(index), d);
}

Got<double> Connection::current_value(const Ref& r, Deadline d) { return ask(r, Questions::current_value(), d); }

}  // namespace computer::x11::bus
