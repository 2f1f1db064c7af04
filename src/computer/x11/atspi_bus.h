// The accessibility bus as computer use reads it: a private D-Bus connection of its own to the
// AT-SPI bus, and the few methods and properties the reads need, each bounded by the read's
// deadline.
//
// Why not the AT-SPI client library: in a GTK program that library's bus connection is the one
// the program's own accessibility bridge serves, and GTK's main loop dispatches it. Replies to
// reads made from other threads then wait on the main loop (and come back late or never while
// the window is busy), and a read that dispatches the connection itself runs the bridge's
// handlers off the main thread. This connection is ours alone and no main loop ever sees it:
// each call is sent and its answer read on the calling thread (libdbus), which costs a fraction
// of what a call handed to a connection's own I/O thread and back costs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/handle.h"

struct DBusConnection;
struct DBusMessage;

namespace computer::x11::bus {

using Deadline = std::chrono::steady_clock::time_point;

// What the apps owe us: answers to calls given up (atspi_bus_ledger.h).
struct Debts;
// The element each app last announced gaining the keyboard focus (atspi_bus_ledger.h).
struct Focuses;

// An accessible object: the bus name of its app and its object path. The null reference (no
// object) has an empty name.
struct Ref {
  std::string name{};
  std::string path{};
  explicit operator bool() const { return !name.empty(); }
  bool operator==(const Ref&) const = default;
};

// Why a call gave no answer. Fails closed: the caller never takes either for "nothing there".
enum class Fault {
  Failed,       // no bus, a time-out, a vanished app, a malformed or too large answer, a list
                // longer than we look at
  Unsupported,  // the object does not have that interface
  NoOwner,      // the bus says no process has that name (it left, or was never given)
  Gone,         // the app says it has no such object (it was taken away since it was listed)
};
template <class T>
using Got = std::expected<T, Fault>;

// The states of an object, as AT-SPI numbers them (AtspiStateType).
struct States {
  std::uint64_t bits = 0;
  bool has(unsigned state) const { return state < 64 && ((bits >> state) & 1u) != 0; }
};

struct Extents {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// What `matches` asks of an app: the objects under one that have all of these states and any of
// these roles (AtspiStateType and AtspiRole numbers; no roles: any role).
struct Match {
  States states{};
  std::vector<std::uint32_t> roles{};
};

// Coordinates of a point or of extents: the screen's, or the object's window's.
enum class Coords : std::uint32_t { Screen = 0, Window = 1 };

// An answer as it came.
void unref_message(DBusMessage* m);
using Reply = util::handle<DBusMessage*, unref_message>;

// What `look` asks of every object it is given.
struct Ask {
  bool states = false;
  bool role = false;
  bool children = false;
  bool parent = false;
  bool name = false;
  bool interfaces = false;
  bool screen_extents = false;
  bool window_extents = false;
  bool characters = false;  // a text's length
  bool selections = false;  // a text's count of selections and its caret
  // Whether the object holds this point, in these coordinates.
  std::optional<std::pair<std::int32_t, std::int32_t>> point{};
  Coords coords = Coords::Screen;
};
// What was asked of one object; what was not asked reads as a failure.
struct Facts {
  Got<States> states = std::unexpected(Fault::Failed);
  Got<std::uint32_t> role = std::unexpected(Fault::Failed);
  Got<std::vector<Ref>> children = std::unexpected(Fault::Failed);
  Got<Ref> parent = std::unexpected(Fault::Failed);
  Got<std::string> name = std::unexpected(Fault::Failed);
  Got<std::vector<std::string>> interfaces = std::unexpected(Fault::Failed);
  Got<Extents> screen_extents = std::unexpected(Fault::Failed);
  Got<Extents> window_extents = std::unexpected(Fault::Failed);
  Got<bool> inside = std::unexpected(Fault::Failed);
  Got<std::int32_t> characters = std::unexpected(Fault::Failed);
  Got<std::int32_t> selections = std::unexpected(Fault::Failed);
  Got<std::int32_t> caret = std::unexpected(Fault::Failed);
};

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Connection();
  ~Connection();

  // Connects when not connected (or when the bus went away); false when there is no bus, or when
  // the bus has not let us in by the deadline (the next call goes on where this one stopped).
  bool ready(Deadline deadline);
  // Counts the connections made: a bus that went away and came back is a new one, whose names
  // may be given again to other processes, so what was learnt of names before no longer holds.
  std::uint64_t generation();

  // The apps on the bus, as the registry lists them.
  Got<std::vector<Ref>> apps(Deadline d);
  // The process of an app's bus name (remembered while connected to the same bus: a bus never
  // gives a unique name twice; the most recent names only, so that apps coming and going cost
  // nothing lasting).
  Got<std::int32_t> pid_of(const std::string& name, Deadline d);

  // The element that last announced, on the bus, that it gained the keyboard focus in the app of
  // this unique name, taking in what came meanwhile first; none when it announced none since we
  // listen (a toolkit does not announce the focus a window was made with) or lost it since. The
  // app's own word about itself: a caller asks the element before it believes it.
  std::optional<Ref> announced_focus(const std::string& app, Deadline d);

  Got<std::uint32_t> role(const Ref& r, Deadline d);
  Got<States> states(const Ref& r, Deadline d);
  Got<std::string> name(const Ref& r, Deadline d);
  Got<std::string> description(const Ref& r, Deadline d);
  Got<Ref> parent(const Ref& r, Deadline d);
  Got<std::vector<Ref>> children(const Ref& r, Deadline d);
  // The children of `r` when it has at most `most`; of one that has more, only `ends` at each
  // end, each asked by its index (the app need not make objects of the others), and how many it
  // has.
  struct Ends {
    std::vector<Ref> children;
    std::size_t count = 0;
  };
  Got<Ends> child_ends(const Ref& r, std::size_t most, std::size_t ends, Deadline d);
  Got<std::string> toolkit(const Ref& app, Deadline d);
  Got<std::string> toolkit_version(const Ref& app, Deadline d);
  // The objects under `r` (in the app's own order, ancestors before their descendants, `r` left
  // out) that match, at most `count` of them: the app searches its own tree in one call
  // (AT-SPI's Collection). Unsupported where the app does not offer it.
  Got<std::vector<Ref>> matches(const Ref& r, const Match& m, std::int32_t count, Deadline d);

  Got<bool> contains(const Ref& r, std::int32_t x, std::int32_t y, Coords c, Deadline d);
  Got<Ref> accessible_at_point(const Ref& r, std::int32_t x, std::int32_t y, Coords c, Deadline d);
  Got<Extents> extents(const Ref& r, Coords c, Deadline d);

  // Asks everything of every object at once, so a walk costs one round trip a level rather than
  // one a question: the apps answer the calls together (a very wide level in a few parts, each
  // sent only while the deadline holds). The same questions as the methods above ask one at a
  // time. In the order of `refs`.
  std::vector<Facts> look(const std::vector<Ref>& refs, const Ask& ask, Deadline d);
  // The same with questions of each object's own (`asks[i]` of `refs[i]`), still at once.
  std::vector<Facts> look_each(const std::vector<Ref>& refs, const std::vector<Ask>& asks, Deadline d);

  Got<std::string> text(const Ref& r, std::int32_t start, std::int32_t end, Deadline d);
  Got<std::pair<std::int32_t, std::int32_t>> selection(const Ref& r, std::int32_t index, Deadline d);
  Got<double> current_value(const Ref& r, Deadline d);

 private:
  // The connection, closed when the last call using it ends; until the bus has said welcome, the
  // one being opened.
  struct Link;
  // One argument of a call: a 32-bit signed or unsigned number, a truth, a string, or a match
  // rule (its states and roles, as bit sets).
  struct Arg {
    enum class Kind { Int, Uint, Truth, Text, Rule } kind;
    std::int64_t number = 0;
    std::string text{};
    std::vector<std::uint32_t> states{};
    std::vector<std::uint32_t> roles{};
  };
  // A method call as it is written to an object.
  struct Call {
    const char* iface;
    const char* method;
    std::vector<Arg> args;
    const char* reply;  // the answer's signature
  };
  struct Request {
    const Ref* at;
    Call call;
  };
  // A question to an object: the call that asks it and how its answer is read. Every question
  // is written once, in `Questions` (atspi_bus.cpp), and goes through `ask` when asked on its
  // own and through `look` when asked of a whole level.
  template <class T>
  struct Question;
  struct Questions;
  template <class T>
  Got<T> ask(const Ref& r, const Question<T>& q, Deadline d);
  // The answer to a question as its reader takes it (asked another way where the question says
  // so and the object does not have the method).
  template <class T>
  Got<T> answer(const Ref& r, const Question<T>& q, const Got<Reply>& got, Deadline d);

  std::shared_ptr<Link> get(Deadline d);
  // Takes in what came on the connection while no call read it (dropping what came unasked), and
  // gives a fresh connection for one that this ended: a message larger than we take that came
  // unasked then ends it before any call of the next round is on it, costing no app anything.
  std::shared_ptr<Link> take_in(std::shared_ptr<Link> link, Deadline d);
  // Starts opening a connection to the bus at the address; none when it cannot even connect.
  std::shared_ptr<Link> open(const std::string& address);
  // Leaves a connection that brought too much unasked: the next call opens a fresh one.
  void leave(const std::shared_ptr<Link>& link);
  // Asks every call at once and reads the answers as they come, each by the deadline; in the order
  // of `requests`. `after_break`: these calls were cut off by a connection that broke, and are
  // asked again. Its steps are a `Round`'s (atspi_bus_link.cpp).
  std::vector<Got<Reply>> call_all(const std::vector<Request>& requests, Deadline d, bool after_break = false);
  struct Round;
  // More calls than are written at once, asked in parts, each only while the deadline holds.
  std::vector<Got<Reply>> call_in_parts(const std::vector<Request>& requests, Deadline d, bool after_break);
  void ask_again(Round& round);
  Got<Reply> call(const Ref& at, Call c, Deadline d);
  Got<std::vector<Ref>> children_one_by_one(const Ref& r, Deadline d);

  std::shared_ptr<Debts> debts_;  // its own lock; shared with the connections' filters
  std::shared_ptr<Focuses> focuses_;  // likewise
  std::mutex mu_;  // guards the members below; never held across a call
  std::shared_ptr<Link> link_;
  std::shared_ptr<Link> opening_;  // the connection being opened, which the next call goes on with
  std::string address_;    // the bus's address, as last found
  std::string server_id_;  // the id of the bus the names below belong to
  std::uint64_t generation_ = 0;
  std::map<std::string, std::int32_t, std::less<>> pids_;  // bounded
  // When a connection last broke while no call was on it (`take_in`): a message larger than we
  // take came unasked, so the next break may be anyone's doing.
  std::atomic<std::chrono::steady_clock::rep> broke_idle_at_{0};
};

inline constexpr std::string_view kTextInterface = "org.a11y.atspi.Text";
inline constexpr std::string_view kValueInterface = "org.a11y.atspi.Value";
inline constexpr std::string_view kComponentInterface = "org.a11y.atspi.Component";
// Where an app's own accessible object is, in every app.
inline constexpr std::string_view kAppRootPath = "/org/a11y/atspi/accessible/root";

}  // namespace computer::x11::bus
