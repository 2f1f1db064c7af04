// The connection and its round: opening and keeping the connection to the bus, and asking calls
// of it, every call of a round at once.
#include <dbus/dbus.h>

#include <algorithm>

#include "computer/x11/atspi_bus.h"
#include "computer/x11/atspi_bus_ledger.h"
#include "computer/x11/atspi_bus_wire.h"

namespace computer::x11::bus {

namespace {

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
// A connection the bus has not let in (authenticated and welcomed) for this long is given up for
// a fresh one.
constexpr auto kMaxOpening = std::chrono::seconds(30);
// The most apps whose focus events one connection listens to (the latest read).
constexpr std::size_t kMaxListened = 8;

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
  std::mutex listening_mu;  // a leaf
  std::vector<std::string> listening;  // the apps whose focus events the bus sends us, latest last

  // Listens to the app's focus events from now on (and no longer to the app read longest ago of
  // those it listens to, once there are many).
  void listen_to(const std::string& app) {
    std::lock_guard lock(listening_mu);
    if (const auto it = std::find(listening.begin(), listening.end(), app); it != listening.end()) {
      std::rotate(it, it + 1, listening.end());
      return;
    }
    if (listening.size() >= kMaxListened) {
      focus_rule(conn.get(), listening.front(), false);
      listening.erase(listening.begin());
    }
    focus_rule(conn.get(), app, true);
    listening.push_back(app);
  }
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
  // The calls answered promptly (within kMaxPromptAnswer of being written), once that time has
  // passed or the answers have all been awaited.
  std::vector<bool> prompt;
  bool prompt_taken = false;
  void take_prompt() {
    prompt.assign(requests.size(), false);
    for (std::size_t i = 0; i < requests.size(); ++i)
      prompt[i] = pending[i] && dbus_pending_call_get_completed(pending[i].get());
    prompt_taken = true;
  }
  // Too much came unasked while the answers were awaited.
  bool flooded = false;
  // The connection broke while the answers were awaited (the bus went, or a message larger than
  // we take came).
  bool broke = false;
  // The flood had one sender, which pays for it: the calls it cut off, of other apps, are asked
  // again.
  bool flood_cut = false;
  std::vector<std::size_t> cut;  // the calls the break or the flood cut off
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
      if (!prompt_taken && Clock::now() - asked_at >= kMaxPromptAnswer) take_prompt();
      // False once the connection is gone: its calls are then completed with an error.
      if (!dbus_connection_read_write_dispatch(conn, std::min(left, kWaitSliceMs))) break;
    }
    if (remaining_ms(d) <= 0) break;
  }
  if (!prompt_taken) take_prompt();
}

void Connection::Round::settle(bool after_break) {
  int cancelled = 0;
  // The apps whose calls were given up (each once), and the calls the connection ended by
  // breaking while they were awaited (the bus went, or a message larger than we take came).
  broke = !dbus_connection_get_is_connected(conn);
  // A flood made mostly of signals and calls, of which one sender sent most, is that sender's
  // doing, not the doing of the apps asked: the sender is asked nothing for a while, and the
  // calls of the others go to a fresh connection rather than against their debts. (A flood of
  // late answers is the apps' own.)
  const std::string flooder(flooded ? t_unasked.leader() : std::string_view());
  flood_cut = flooder.starts_with(':') && t_unasked.counted * 2 > t_drained && t_unasked.lead * 4 >= t_unasked.counted;
  std::vector<std::string_view> given_up, heard, slow;
  const auto add = [](std::vector<std::string_view>& to, std::string_view name) {
    if (std::find(to.begin(), to.end(), name) == to.end()) to.push_back(name);
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!pending[i]) continue;
    if (!dbus_pending_call_get_completed(pending[i].get())) {
      // Its answer, should it still come, is dropped unread by whichever call dispatches it.
      dbus_pending_call_cancel(pending[i].get());
      if (broke || (flood_cut && requests[i].at->name != flooder)) {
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
    if (from == requests[i].at->name) add(prompt_taken && !prompt[i] ? slow : heard, requests[i].at->name);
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
  if (flood_cut) self.debts_->bar(flooder, now);
  // An app that answered some of the calls promptly is not silent, whatever it left unanswered.
  for (std::string_view name : given_up) self.debts_->gave_up(std::string(name), asked_at, now);
  for (std::string_view name : heard) self.debts_->heard(name, now);
  // An app that answered only slowly is as silent as before: it is asked until it has been so for
  // the most, not for the whole of every call.
  for (std::string_view name : slow)
    if (std::find(heard.begin(), heard.end(), name) == heard.end()) self.debts_->slow(std::string(name), asked_at, now);
  // So many answers still to come would hold up the next calls: they go to a connection left.
  if (flooded || cancelled > kMaxDrained) self.leave(link);
  // A message larger than we take ends the connection before its sender can be told, and may be
  // any app's (an unasked one, or a late answer): what the break cut off is asked again on a
  // fresh connection, once and within the deadline, of the apps that owe nothing. When that one
  // breaks too with one app's calls alone awaited, that app's answer likely broke both: it is
  // barred. Unless a connection broke lately with no call on it: large messages then come
  // unasked, and may have broken both, so the app is only held to owe the calls, as for a
  // deadline, which costs an app that answers it little.
  if (broke && after_break) {
    std::vector<std::string_view> awaited;
    for (std::size_t i : cut) add(awaited, requests[i].at->name);
    const Clock::time_point idle_break{Clock::duration(self.broke_idle_at_.load())};
    if (awaited.size() == 1 && now - idle_break <= kDebtLife)
      self.debts_->gave_up(std::string(awaited.front()), asked_at, now);
    else if (awaited.size() == 1)
      self.debts_->bar(std::string(awaited.front()), now);
  }
}

std::vector<Got<Reply>> Connection::call_all(const std::vector<Request>& requests, Deadline d, bool after_break) {
  auto link = take_in(get(d), d);
  if (link && remaining_ms(d) > 0 && requests.size() > kMaxCallsAtOnce) return call_in_parts(requests, d, after_break);
  Round round(*this, link, requests, d);
  if (!link || remaining_ms(d) <= 0 || requests.empty()) return std::move(round.out);
  // The round's own count of what comes unasked: what was taken in before does not cut it short.
  t_drained = 0;
  t_unasked = Unasked{};
  const std::vector<bool> may_ask = round.take_turns();
  if (remaining_ms(d) <= 0) return std::move(round.out);
  round.write(may_ask);
  round.await();
  round.settle(after_break);
  if ((round.broke || round.flood_cut) && !after_break && remaining_ms(d) > 0) ask_again(round);
  return std::move(round.out);
}

std::shared_ptr<Connection::Link> Connection::take_in(std::shared_ptr<Link> link, Deadline d) {
  t_drained = 0;
  t_unasked = Unasked{};
  if (!link) return link;
  DBusConnection* conn = link->conn.get();
  for (int round = 0; round < 16 && t_drained <= kMaxDrained && dbus_connection_read_write(conn, 0); ++round) {
    if (dbus_connection_get_dispatch_status(conn) != DBUS_DISPATCH_DATA_REMAINS) break;
    while (t_drained <= kMaxDrained && dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
    }
  }
  if (dbus_connection_get_is_connected(conn)) return link;
  broke_idle_at_ = Clock::now().time_since_epoch().count();
  return get(d);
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

// What a break or a flood cut off (see `Round::settle`), asked again on a fresh connection, once
// and within the deadline, of the apps that owe nothing.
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

std::optional<Ref> Connection::announced_focus(const std::string& app, Deadline d) {
  if (!app.starts_with(':')) return std::nullopt;
  // What came since the last call is taken in first: the latest events are among it.
  auto link = take_in(get(d), d);
  if (!link) return std::nullopt;
  // Only the apps being read are listened to, and not one that is asked nothing for now (it sent
  // more than we take, or is silent).
  if (debts_->turn(app, Clock::now()) != Debts::Turn::Skip) link->listen_to(app);
  auto path = focuses_->of_app(app);
  if (!path || !dbus_validate_path(path->c_str(), nullptr) || *path == kNullPath) return std::nullopt;
  return Ref{app, std::move(*path)};
}

}  // namespace computer::x11::bus
