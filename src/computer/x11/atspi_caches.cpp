#include "computer/x11/atspi_caches.h"

#include <algorithm>
#include <vector>

#include "util/text.h"

namespace computer::x11::atspi {

// ---- apps ----------------------------------------------------------------------------------------

// Apps as last found on the bus, by process. A bus never gives a name to another connection,
// so an entry gone stale can only fail a read, never answer for another app; it is looked up
// again after a second, at once after a read through it failed, and when the bus itself was
// replaced (a new bus gives its names again).

void KnownApps::forget_app(Pid pid) {
  std::lock_guard lock(apps_mu);
  known_apps.erase(pid);
}

// The application object of a process: none when it is not on the bus, a failure when the bus
// could not tell. Every entry of the registry whose bus name belongs to the process is a
// candidate (another app may register entries for names it expects others to be given); the
// first that answers as an application is taken, the app's own root path tried first.
bus::Got<Ref> KnownApps::app_of(Pid pid, Deadline d) {
  if (pid <= 0 || pid == own) return Ref{};
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t generation = bus.generation();
  {
    std::lock_guard lock(apps_mu);
    if (auto it = known_apps.find(pid);
        it != known_apps.end() && now - it->second.found < kAppLife && it->second.generation == generation)
      return it->second.ref;
  }
  auto apps = bus.apps(d);
  if (!apps) return std::unexpected(Fault::Failed);
  std::vector<Ref> mine;
  bool whole = true;
  for (Ref& app : *apps) {
    auto p = bus.pid_of(app.name, d);
    // An entry whose name no process has is no one's; one the bus did not answer for may be ours.
    if (!p && p.error() != Fault::NoOwner) whole = false;
    if (p && *p == pid) mine.push_back(std::move(app));
  }
  if (mine.empty()) {
    if (!whole) return std::unexpected(Fault::Failed);
    return Ref{};
  }
  std::stable_partition(mine.begin(), mine.end(), [](const Ref& r) { return r.path == bus::kAppRootPath; });
  const auto facts = bus.look(mine, {.role = true}, d);
  bool unanswered = false;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (facts[i].role != std::uint32_t{ATSPI_ROLE_APPLICATION}) {
      unanswered = unanswered || (!facts[i].role && facts[i].role.error() == Fault::Failed);
      continue;
    }
    std::lock_guard lock(apps_mu);
    if (known_apps.size() > 256) known_apps.clear();
    known_apps[pid] = KnownApp{mine[i], now, generation};
    return std::move(mine[i]);
  }
  // Every entry said it is no application object: nothing of the process can be read.
  if (!unanswered) return Ref{};
  return std::unexpected(Fault::Failed);
}

// An app's element as its lookup found it: a process not on the bus at all (`off_bus`), or one
// whose lookup did not come in time, which each read of it looks up again.
Element KnownApps::app_element(Pid pid, Deadline d) {
  const auto app = app_of(pid, d);
  auto h = std::make_shared<Handle>(Handle::Kind::App, app.value_or(Ref{}), pid);
  h->off_bus = app && !*app;
  return h;
}
// The app's element a read asks: a lookup cut short by its time is asked again within the
// read's, so the read fails by its own time and is asked again like any other late read.
Element KnownApps::looked_up(const Element& e, Deadline d) {
  const Handle* h = as_handle(e);
  if (!h || h->kind != Handle::Kind::App || h->ref || h->off_bus) return e;
  return app_element(h->pid, d);
}

// ---- shown states --------------------------------------------------------------------------------

// The state that says an element of this app shows. GTK 4 (4.8) says "showing" of its windows
// alone: every other element it lists says only "visible", shown or not (a stack's other pages
// too), and a widget it hides is not listed at all. In such an app "visible" stands for
// "showing", and its walks look into every element it lists; GTK 3, Qt and the rest keep their
// hidden parts unread. An app that did not answer is read the GTK 4 way (more read, nothing
// missed) and asked again next time; one that has no toolkit name or version to give is no
// GTK 4. An answer is kept per bus name, which a bus never gives twice.
AtspiStateType ShownStates::shown_state(const Ref& any, Deadline d) { return toolkit_of(any, d, false).shown; }

std::optional<bool> ShownStates::gtk4(const Ref& any, Deadline d) { return toolkit_of(any, d, true).gtk4; }

ShownStates::Toolkit ShownStates::toolkit_of(const Ref& any, Deadline d, bool again) {
  const std::uint64_t generation = bus.generation();
  {
    std::lock_guard lock(shown_mu);
    if (auto it = shown_states.find({generation, any.name}); it != shown_states.end() && (it->second.gtk4 || !again))
      return it->second;
  }
  const Ref app{any.name, std::string(bus::kAppRootPath)};
  const auto toolkit = bus.toolkit(app, d);
  if (!toolkit && toolkit.error() == Fault::Failed) return {ATSPI_STATE_VISIBLE};
  Toolkit t;
  if (toolkit) t.gtk4 = false;
  if (toolkit && text::to_lower(*toolkit) == "gtk") {
    t.gtk4.reset();
    const auto version = bus.toolkit_version(app, d);
    if (!version && version.error() == Fault::Failed) return {ATSPI_STATE_VISIBLE};
    if (version) t.gtk4 = version->starts_with("4.");
    if (t.gtk4 == true) t.shown = ATSPI_STATE_VISIBLE;
  }
  std::lock_guard lock(shown_mu);
  if (shown_states.size() >= 256) shown_states.clear();
  shown_states[{generation, any.name}] = t;
  return t;
}

// ---- menu bars -----------------------------------------------------------------------------------

std::shared_ptr<const Trace> KnownBars::learnt_bar(const Ref& window, std::uint64_t generation) {
  std::lock_guard lock(bars_mu);
  auto it = known_bars.find({window.name, window.path});
  if (it == known_bars.end() || it->second.generation != generation) return nullptr;
  return it->second.trace;
}

void KnownBars::remember_bar(const Ref& window, std::uint64_t generation, std::shared_ptr<const Trace> trace) {
  std::lock_guard lock(bars_mu);
  if (known_bars.size() >= kMaxKnownBars) known_bars.clear();
  known_bars[{window.name, window.path}] = KnownBar{generation, std::move(trace)};
}

}  // namespace computer::x11::atspi
