#include "computer/x11/atspi_bus.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <functional>

#include "computer/x11/atspi_bus_wire.h"

namespace computer::x11::bus {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The most bus names whose process is remembered.
constexpr std::size_t kMaxKnownPids = 1024;

}  // namespace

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

