#include "computer/x11/atspi_bus.h"

#include <algorithm>
#include <cstdlib>

namespace computer::x11::bus {

namespace {

using glibx::GErrorSlot;
using glibx::GVariantPtr;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// The longest list of children taken from one object.
constexpr std::size_t kMaxChildren = 1000;

// What is left of a deadline, in whole milliseconds; 0 once it has passed.
int remaining_ms(Deadline d) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

Ref ref_of(GVariant* so) {
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &name, &path);
  if (!name || !*name || !path || std::string_view(path) == kNullPath) return {};
  return Ref{name, path};
}

// The accessibility bus's address: the environment's, else what the session's bus launcher says.
std::string bus_address(Deadline d) {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
  GErrorSlot error;
  glibx::GObjectPtr<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!session) return {};
  const int ms = remaining_ms(d);
  if (ms <= 0) return {};
  GVariantPtr reply(g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr, error.out()));
  if (!reply) return {};
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  return address ? address : "";
}

bool unsupported(const GError* e) {
  return e && e->domain == G_DBUS_ERROR &&
         (e->code == G_DBUS_ERROR_UNKNOWN_METHOD || e->code == G_DBUS_ERROR_UNKNOWN_INTERFACE ||
          e->code == G_DBUS_ERROR_UNKNOWN_PROPERTY);
}

template <class T>
Got<T> scalar(Got<GVariantPtr> got, const char* format) {
  if (!got) return std::unexpected(got.error());
  T value{};
  g_variant_get(got->get(), format, &value);
  return value;
}

Got<std::string> string_of(Got<GVariantPtr> got, const char* format) {
  if (!got) return std::unexpected(got.error());
  const gchar* s = nullptr;
  g_variant_get(got->get(), format, &s);
  return std::string(s ? s : "");
}

Got<States> states_in(const Got<GVariantPtr>& got) {
  if (!got) return std::unexpected(got.error());
  GVariantIter* raw = nullptr;
  g_variant_get(got->get(), "(au)", &raw);
  glibx::GVariantIterPtr it(raw);
  States s;
  guint32 word = 0;
  for (unsigned i = 0; i < 2 && g_variant_iter_next(it.get(), "u", &word); ++i)
    s.bits |= static_cast<std::uint64_t>(word) << (32 * i);
  return s;
}

std::vector<Ref> children_in(GVariant* reply) {
  std::vector<Ref> out;
  GVariantPtr list(g_variant_get_child_value(reply, 0));
  const std::size_t n = std::min<std::size_t>(g_variant_n_children(list.get()), kMaxChildren);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    GVariantPtr child(g_variant_get_child_value(list.get(), i));
    if (Ref c = ref_of(child.get())) out.push_back(std::move(c));
  }
  return out;
}

Got<GVariantPtr> property_in(Got<GVariantPtr> got, const char* type) {
  if (!got) return std::unexpected(got.error());
  GVariant* raw = nullptr;
  g_variant_get(got->get(), "(v)", &raw);
  GVariantPtr inner(raw);
  if (!inner || !g_variant_is_of_type(inner.get(), G_VARIANT_TYPE(type))) return std::unexpected(Fault::Failed);
  return inner;
}

Got<std::vector<std::string>> strings_in(const Got<GVariantPtr>& got) {
  if (!got) return std::unexpected(got.error());
  GVariantIter* raw = nullptr;
  g_variant_get(got->get(), "(as)", &raw);
  glibx::GVariantIterPtr it(raw);
  std::vector<std::string> out;
  const gchar* s = nullptr;
  while (g_variant_iter_next(it.get(), "&s", &s)) out.emplace_back(s);
  return out;
}

Got<Extents> extents_in(const Got<GVariantPtr>& got) {
  if (!got) return std::unexpected(got.error());
  Extents e;
  g_variant_get(got->get(), "((iiii))", &e.x, &e.y, &e.width, &e.height);
  return e;
}

}  // namespace

glibx::GObjectPtr<GDBusConnection> Connection::get(Deadline d) {
  {
    std::lock_guard lock(mu_);
    if (conn_ && !g_dbus_connection_is_closed(conn_.get())) return glibx::take_ref(conn_.get());
  }
  const std::string address = bus_address(d);
  if (address.empty()) return nullptr;
  GErrorSlot error;
  glibx::GObjectPtr<GDBusConnection> fresh(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!fresh) return nullptr;
  g_dbus_connection_set_exit_on_close(fresh.get(), FALSE);
  std::lock_guard lock(mu_);
  // Two threads that connected at once keep the first connection.
  if (!conn_ || g_dbus_connection_is_closed(conn_.get())) conn_ = std::move(fresh);
  return glibx::take_ref(conn_.get());
}

bool Connection::ready(Deadline deadline) { return get(deadline) != nullptr; }

Got<GVariantPtr> Connection::call(const std::string& dest, const std::string& path, const char* iface,
                                  const char* method, GVariant* args, const char* reply, Deadline d) {
  GVariantPtr owned_args = glibx::sink(args);
  auto conn = get(d);
  const int ms = remaining_ms(d);
  if (!conn || ms <= 0) return std::unexpected(Fault::Failed);
  GErrorSlot error;
  GVariantPtr answer(g_dbus_connection_call_sync(conn.get(), dest.c_str(), path.c_str(), iface, method,
                                                 owned_args.get(), G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 ms, nullptr, error.out()));
  if (!answer) return std::unexpected(unsupported(error.get()) ? Fault::Unsupported : Fault::Failed);
  return answer;
}

Got<GVariantPtr> Connection::property(const Ref& r, const char* iface, const char* prop, const char* type,
                                      Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  return property_in(
      call(r.name, r.path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, prop), "(v)", d),
      type);
}

Got<std::vector<Ref>> Connection::apps(Deadline d) { return children(Ref{kRegistry, kRootPath}, d); }

Got<std::int32_t> Connection::pid_of(const std::string& name, Deadline d) {
  {
    std::lock_guard lock(mu_);
    if (auto it = pids_.find(name); it != pids_.end()) return it->second;
  }
  auto got = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)", d);
  if (!got) return std::unexpected(got.error());
  guint32 pid = 0;
  g_variant_get(got->get(), "(u)", &pid);
  const auto p = static_cast<std::int32_t>(std::min<guint32>(pid, INT32_MAX));
  std::lock_guard lock(mu_);
  pids_[name] = p;
  return p;
}

Got<std::uint32_t> Connection::role(const Ref& r, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  auto v = scalar<guint32>(call(r.name, r.path, kAccessible, "GetRole", nullptr, "(u)", d), "(u)");
  if (!v) return std::unexpected(v.error());
  return *v;
}

Got<States> Connection::states(const Ref& r, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  return states_in(call(r.name, r.path, kAccessible, "GetState", nullptr, "(au)", d));
}

Got<std::string> Connection::name(const Ref& r, Deadline d) {
  return string_of(property(r, kAccessible, "Name", "s", d), "&s");
}

Got<std::string> Connection::description(const Ref& r, Deadline d) {
  return string_of(property(r, kAccessible, "Description", "s", d), "&s");
}

Got<Ref> Connection::parent(const Ref& r, Deadline d) {
  auto got = property(r, kAccessible, "Parent", "(so)", d);
  if (!got) return std::unexpected(got.error());
  return ref_of(got->get());
}

Got<std::vector<Ref>> Connection::children(const Ref& r, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  auto got = call(r.name, r.path, kAccessible, "GetChildren", nullptr, "(a(so))", d);
  if (!got && got.error() == Fault::Unsupported) return children_one_by_one(r, d);
  if (!got) return std::unexpected(got.error());
  return children_in(got->get());
}

std::vector<Got<GVariantPtr>> Connection::call_all(const std::vector<Request>& requests, Deadline d) {
  std::vector<Got<GVariantPtr>> out;
  out.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) out.emplace_back(std::unexpected(Fault::Failed));
  auto conn = get(d);
  const int ms = remaining_ms(d);
  if (!conn || ms <= 0 || requests.empty()) return out;
  // The replies come to a context of this call's own, which nothing else iterates.
  struct Slot {
    Got<GVariantPtr>* result;
    std::size_t* left;
  };
  glibx::Owned<GMainContext, g_main_context_unref> context(g_main_context_new());
  glibx::GObjectPtr<GCancellable> cancel(g_cancellable_new());
  std::vector<Slot> slots;
  slots.reserve(requests.size());
  std::size_t left = 0;
  g_main_context_push_thread_default(context.get());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& q = requests[i];
    if (!*q.at) continue;
    slots.push_back(Slot{&out[i], &left});
    ++left;
    g_dbus_connection_call(
        conn.get(), q.at->name.c_str(), q.at->path.c_str(), q.iface, q.method, q.args.get(), G_VARIANT_TYPE(q.reply),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, cancel.get(),
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* slot = static_cast<Slot*>(data);
          GErrorSlot error;
          GVariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
          if (answer)
            *slot->result = std::move(answer);
          else
            *slot->result = std::unexpected(unsupported(error.get()) ? Fault::Unsupported : Fault::Failed);
          --*slot->left;
        },
        &slots.back());
  }
  // Every call ends by its own time-out at the latest; past the deadline the rest are cancelled
  // and end at once.
  bool cancelled = false;
  while (left > 0) {
    if (!cancelled && std::chrono::steady_clock::now() >= d) {
      g_cancellable_cancel(cancel.get());
      cancelled = true;
    }
    g_main_context_iteration(context.get(), TRUE);
  }
  g_main_context_pop_thread_default(context.get());
  return out;
}

std::vector<Facts> Connection::look(const std::vector<Ref>& refs, const Ask& ask, Deadline d) {
  enum Field { States_, Role, Children, Parent, Name, Interfaces, ScreenExtents, WindowExtents, Inside };
  std::vector<Request> requests;
  std::vector<std::pair<std::size_t, Field>> into;
  const auto add = [&](std::size_t i, Field f, const char* iface, const char* method, GVariant* args,
                       const char* reply) {
    requests.push_back({&refs[i], iface, method, glibx::sink(args), reply});
    into.emplace_back(i, f);
  };
  const auto get = [](const char* iface, const char* prop) { return g_variant_new("(ss)", iface, prop); };
  constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (ask.states) add(i, States_, kAccessible, "GetState", nullptr, "(au)");
    if (ask.role) add(i, Role, kAccessible, "GetRole", nullptr, "(u)");
    if (ask.children) add(i, Children, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (ask.parent) add(i, Parent, kProperties, "Get", get(kAccessible, "Parent"), "(v)");
    if (ask.name) add(i, Name, kProperties, "Get", get(kAccessible, "Name"), "(v)");
    if (ask.interfaces) add(i, Interfaces, kAccessible, "GetInterfaces", nullptr, "(as)");
    if (ask.screen_extents)
      add(i, ScreenExtents, kComponent, "GetExtents", g_variant_new("(u)", static_cast<guint32>(Coords::Screen)),
          "((iiii))");
    if (ask.window_extents)
      add(i, WindowExtents, kComponent, "GetExtents", g_variant_new("(u)", static_cast<guint32>(Coords::Window)),
          "((iiii))");
    if (ask.point)
      add(i, Inside, kComponent, "Contains",
          g_variant_new("(iiu)", ask.point->first, ask.point->second, static_cast<guint32>(ask.coords)), "(b)");
  }
  std::vector<Got<GVariantPtr>> answers = call_all(requests, d);
  std::vector<Facts> out(refs.size());
  for (std::size_t k = 0; k < answers.size(); ++k) {
    auto& [i, field] = into[k];
    Facts& f = out[i];
    Got<GVariantPtr>& got = answers[k];
    switch (field) {
      case States_: f.states = states_in(got); break;
      case Role: f.role = scalar<guint32>(std::move(got), "(u)"); break;
      case Children:
        if (got)
          f.children = children_in(got->get());
        else if (got.error() == Fault::Unsupported)
          f.children = children_one_by_one(refs[i], d);
        else
          f.children = std::unexpected(got.error());
        break;
      case Parent: {
        auto inner = property_in(std::move(got), "(so)");
        if (inner)
          f.parent = ref_of(inner->get());
        else
          f.parent = std::unexpected(inner.error());
        break;
      }
      case Name: f.name = string_of(property_in(std::move(got), "s"), "&s"); break;
      case Interfaces: f.interfaces = strings_in(got); break;
      case ScreenExtents: f.screen_extents = extents_in(got); break;
      case WindowExtents: f.window_extents = extents_in(got); break;
      case Inside: {
        auto b = scalar<gboolean>(std::move(got), "(b)");
        if (b)
          f.inside = *b != FALSE;
        else
          f.inside = std::unexpected(b.error());
        break;
      }
    }
  }
  return out;
}

// For the objects that cannot list their children in one call.
Got<std::vector<Ref>> Connection::children_one_by_one(const Ref& r, Deadline d) {
  auto count = scalar<gint32>(property(r, kAccessible, "ChildCount", "i", d), "i");
  if (!count) return std::unexpected(count.error());
  std::vector<Ref> out;
  for (gint32 i = 0; i < *count && out.size() < kMaxChildren; ++i) {
    auto got = call(r.name, r.path, kAccessible, "GetChildAtIndex", g_variant_new("(i)", i), "((so))", d);
    if (!got) {
      if (remaining_ms(d) <= 0) return std::unexpected(Fault::Failed);
      continue;
    }
    GVariantPtr inner(g_variant_get_child_value(got->get(), 0));
    if (Ref c = ref_of(inner.get())) out.push_back(std::move(c));
  }
  return out;
}

Got<std::vector<std::string>> Connection::interfaces(const Ref& r, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  return strings_in(call(r.name, r.path, kAccessible, "GetInterfaces", nullptr, "(as)", d));
}

Got<std::string> Connection::toolkit(const Ref& app, Deadline d) {
  return string_of(property(app, "org.a11y.atspi.Application", "ToolkitName", "s", d), "&s");
}

Got<bool> Connection::contains(const Ref& r, std::int32_t x, std::int32_t y, Coords c, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  auto v = scalar<gboolean>(
      call(r.name, r.path, kComponent, "Contains", g_variant_new("(iiu)", x, y, static_cast<guint32>(c)), "(b)", d),
      "(b)");
  if (!v) return std::unexpected(v.error());
  return *v != FALSE;
}

Got<Ref> Connection::accessible_at_point(const Ref& r, std::int32_t x, std::int32_t y, Coords c, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  auto got = call(r.name, r.path, kComponent, "GetAccessibleAtPoint",
                  g_variant_new("(iiu)", x, y, static_cast<guint32>(c)), "((so))", d);
  if (!got) return std::unexpected(got.error());
  GVariantPtr inner(g_variant_get_child_value(got->get(), 0));
  return ref_of(inner.get());
}

Got<Extents> Connection::extents(const Ref& r, Coords c, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  return extents_in(call(r.name, r.path, kComponent, "GetExtents", g_variant_new("(u)", static_cast<guint32>(c)),
                         "((iiii))", d));
}

Got<std::int32_t> Connection::character_count(const Ref& r, Deadline d) {
  return scalar<gint32>(property(r, kText, "CharacterCount", "i", d), "i");
}

Got<std::int32_t> Connection::caret_offset(const Ref& r, Deadline d) {
  return scalar<gint32>(property(r, kText, "CaretOffset", "i", d), "i");
}

Got<std::string> Connection::text(const Ref& r, std::int32_t start, std::int32_t end, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  return string_of(call(r.name, r.path, kText, "GetText", g_variant_new("(ii)", start, end), "(s)", d), "(&s)");
}

Got<std::int32_t> Connection::selection_count(const Ref& r, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  return scalar<gint32>(call(r.name, r.path, kText, "GetNSelections", nullptr, "(i)", d), "(i)");
}

Got<std::pair<std::int32_t, std::int32_t>> Connection::selection(const Ref& r, std::int32_t index, Deadline d) {
  if (!r) return std::unexpected(Fault::Failed);
  auto got = call(r.name, r.path, kText, "GetSelection", g_variant_new("(i)", index), "(ii)", d);
  if (!got) return std::unexpected(got.error());
  gint32 start = 0, end = 0;
  g_variant_get(got->get(), "(ii)", &start, &end);
  return std::pair{start, end};
}

Got<double> Connection::current_value(const Ref& r, Deadline d) {
  return scalar<gdouble>(property(r, "org.a11y.atspi.Value", "CurrentValue", "d", d), "d");
}

}  // namespace computer::x11::bus
