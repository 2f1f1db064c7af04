#include "computer/sim/sim_desktop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "computer/ops/ops.h"
#include "computer/platform/keys.h"
#include "computer/platform/utf16.h"
#include "util/text.h"

namespace computer::sim {

using platform::Element;
using platform::Key;
using platform::Modifier;
using platform::WatchedEvent;
using platform::WatchedKind;

namespace {

constexpr std::string_view kSystem = "system";
constexpr std::string_view kAppPrefix = "app:";
// The largest capture side the simulation paints, whatever a scene asks for.
constexpr double kMaxCanvasSide = 16384;

class SimHandle final : public platform::Accessible {
 public:
  SimHandle(std::string n, Pid p) : name(std::move(n)), pid(p) {}
  std::string name;
  Pid pid;
};

const SimHandle* as_sim(const Element& e) { return dynamic_cast<const SimHandle*>(e.get()); }

std::string app_element_name(Pid pid) { return std::string(kAppPrefix) + std::to_string(pid); }

std::optional<Pid> app_element_pid(std::string_view name) {
  if (!name.starts_with(kAppPrefix)) return std::nullopt;
  try {
    return static_cast<Pid>(std::stol(std::string(name.substr(kAppPrefix.size()))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const std::unexpected<ReadFailure> kUnset{ReadFailure::Unset};
const std::unexpected<ReadFailure> kUnsupported{ReadFailure::Unsupported};
const std::unexpected<ReadFailure> kInvalid{ReadFailure::Invalid};
const std::unexpected<ReadFailure> kUnanswered{ReadFailure::Unanswered};

// An answer given the question's type: one of another type is no answer to that question.
template <class T, class Answer>
platform::Read<T> as_type(std::expected<Answer, ReadFailure> answer) {
  if (!answer) return std::unexpected(answer.error());
  if (T* v = std::get_if<T>(&*answer)) return std::move(*v);
  return kUnset;
}

Question text_question(platform::TextKind kind) {
  switch (kind) {
    case platform::TextKind::Title: return Question::Title;
    case platform::TextKind::Description: return Question::Description;
    case platform::TextKind::Value: return Question::Value;
    case platform::TextKind::Help: return Question::Help;
  }
  return Question::Title;
}

bool contains(const Rect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

constexpr std::array<Role, 5> kEditableRoles = {Role::TextField, Role::TextArea, Role::ComboBox, Role::SecureText,
                                                Role::SearchField};

bool editable(const SimElement& el) {
  return std::find(kEditableRoles.begin(), kEditableRoles.end(), el.role) != kEditableRoles.end();
}

bool tab_stop(const SimElement& el) { return el.focusable || editable(el); }

// The character a key gives as the system reports it with the key event.
std::optional<char32_t> key_character(Key key, platform::Modifiers modifiers) {
  switch (key) {
    case Key::Return: return U'\r';
    case Key::Tab: return U'\t';
    case Key::Backspace: return char32_t{0x7F};
    case Key::Escape: return char32_t{0x1B};
    default: return platform::us_char(key, modifiers.has(Modifier::Shift));
  }
}

// What a listen-only watch on the session sees of an event (key-ups are not among it); the
// location is filled in by the caller.
std::optional<WatchedEvent> watched_of(const platform::PointerMove& m) {
  return WatchedEvent{.kind = m.drag ? WatchedKind::Drag : WatchedKind::Move};
}
std::optional<WatchedEvent> watched_of(const platform::ButtonEvent& b) {
  return WatchedEvent{.kind = b.down ? WatchedKind::ButtonDown : WatchedKind::ButtonUp};
}
std::optional<WatchedEvent> watched_of(const platform::KeyEvent& k) {
  if (!k.down) return std::nullopt;
  return WatchedEvent{.kind = WatchedKind::KeyDown, .key = k.key, .character = key_character(k.key, k.modifiers)};
}
std::optional<WatchedEvent> watched_of(const TextStroke& t) {
  if (!t.down) return std::nullopt;
  WatchedEvent w{.kind = WatchedKind::KeyDown};
  if (!t.text.empty()) {
    std::size_t i = 0;
    w.character = text::next_char(t.text, i);
  }
  return w;
}
std::optional<WatchedEvent> watched_of(const platform::ScrollEvent&) {
  return WatchedEvent{.kind = WatchedKind::Scroll};
}
std::optional<WatchedEvent> watched_of(const ModifiersChanged&) {
  return WatchedEvent{.kind = WatchedKind::ModifiersChanged};
}
std::optional<WatchedEvent> watched_of(const UnnamedKey& k) {
  if (!k.down) return std::nullopt;
  return WatchedEvent{.kind = WatchedKind::KeyDown};
}

bool is_pointer(WatchedKind k) {
  return k == WatchedKind::ButtonDown || k == WatchedKind::ButtonUp || k == WatchedKind::Move ||
         k == WatchedKind::Drag || k == WatchedKind::Scroll;
}

// A pixel edge of a window on the canvas: finite, clamped to the canvas, then converted.
std::int64_t pixel_edge(double v, std::int64_t max) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= static_cast<double>(max)) return max;
  return static_cast<std::int64_t>(std::llround(v));
}

std::uint32_t canvas_side(double points, double scale) {
  const double v = points * scale;
  if (!(v >= 1)) return 1;
  if (v >= kMaxCanvasSide) return static_cast<std::uint32_t>(kMaxCanvasSide);
  return static_cast<std::uint32_t>(std::llround(v));
}

// Byte offsets [begin, end) of an element's selection in its text, clamped to the text; the caret
// at the end when there is no selection.
std::pair<std::size_t, std::size_t> selected_bytes(std::string_view value, const std::optional<TextRange>& selection) {
  const TextRange r = selection.value_or(TextRange{static_cast<std::int64_t>(platform::utf16_length(value)), 0});
  const ops::SelectionParts parts = ops::selection_parts(value, r);
  return {parts.before.size(), parts.before.size() + parts.selected.size()};
}

// The start of the character before byte offset `at` (which must be above 0).
std::size_t previous_char(std::string_view value, std::size_t at) {
  std::size_t i = 0, prev = 0;
  while (i < at) {
    prev = i;
    text::next_char(value, i);
  }
  return prev;
}

TextRange caret_at(std::string_view value, std::size_t byte) {
  return TextRange{static_cast<std::int64_t>(platform::utf16_length(value.substr(0, byte))), 0};
}

}  // namespace

// ---- the scene -----------------------------------------------------------------------------------

SimApp* Scene::app(Pid pid) {
  for (auto& a : apps)
    if (a.pid == pid) return &a;
  return nullptr;
}

SimWindow* Scene::window(std::uint32_t number) {
  for (auto& w : windows)
    if (w.number == number) return &w;
  return nullptr;
}

SimElement* Scene::element(std::string_view name) {
  for (auto& e : elements)
    if (e.name == name) return &e;
  return nullptr;
}

SimElement* Scene::focused_of(Pid pid) {
  for (auto& e : elements)
    if (e.pid == pid && e.focused) return &e;
  return nullptr;
}

// ---- the input watch -----------------------------------------------------------------------------

class SimDesktop::Tap final : public platform::InputTap {
 public:
  explicit Tap(std::shared_ptr<WatchQueue> q) : q_(std::move(q)) {
    std::lock_guard lk(q_->mu);
    ++q_->taps;
  }
  ~Tap() override {
    std::lock_guard lk(q_->mu);
    --q_->taps;
  }
  std::optional<platform::WatchedEvent> next(platform::Millis wait) override {
    std::unique_lock lk(q_->mu);
    if (!q_->cv.wait_for(lk, wait, [&] { return !q_->events.empty(); })) return std::nullopt;
    auto e = q_->events.front();
    q_->events.pop_front();
    return e;
  }

 private:
  std::shared_ptr<WatchQueue> q_;
};

// ---- the desktop ---------------------------------------------------------------------------------

SimDesktop::SimDesktop(Scene scene, platform::Clock& clock) : clock_(clock), scene_(std::move(scene)) {}

SimDesktop::~SimDesktop() = default;

void SimDesktop::set_scene(Scene scene) {
  {
    std::lock_guard lk(mu_);
    scene_ = std::move(scene);
    posted_.clear();
    reads_.clear();
    posts_ = 0;
  }
  // The user's input still waiting for a watch was made on the desktop that is gone.
  std::lock_guard lk(watch_->mu);
  watch_->events.clear();
}

Scene SimDesktop::scene() const {
  std::lock_guard lk(mu_);
  return scene_;
}

void SimDesktop::edit(const std::function<void(Scene&)>& change) {
  std::lock_guard lk(mu_);
  change(scene_);
}

std::optional<std::string> SimDesktop::value_of(std::string_view element) const {
  std::lock_guard lk(mu_);
  for (const auto& e : scene_.elements)
    if (e.name == element) return e.value;
  return std::nullopt;
}

std::optional<std::string> SimDesktop::focused_name(Pid pid) const {
  std::lock_guard lk(mu_);
  for (const auto& e : scene_.elements)
    if (e.pid == pid && e.focused) return e.name;
  return std::nullopt;
}

std::vector<PostedRecord> SimDesktop::take_posted(std::uint64_t* dropped) {
  std::lock_guard lk(mu_);
  return posted_.take(dropped);
}

std::vector<ReadRecord> SimDesktop::take_reads(std::uint64_t* dropped) {
  std::lock_guard lk(mu_);
  return reads_.take(dropped);
}

std::vector<ReadRecord> SimDesktop::reads() const {
  std::lock_guard lk(mu_);
  return reads_.copy();
}

std::uint64_t SimDesktop::posts_tried() const {
  std::lock_guard lk(mu_);
  return posts_;
}

template <class Input>
std::optional<WatchedEvent> SimDesktop::apply_and_watch_locked(const Input& input) {
  std::optional<WatchedEvent> watched;
  std::visit(
      [&](const auto& e) {
        apply_locked(e);
        watched = watched_of(e);
      },
      input);
  // Every pointer event happens where the pointer is (a scroll line has no point of its own).
  if (watched && is_pointer(watched->kind)) watched->location = scene_.pointer;
  return watched;
}

void SimDesktop::user_input(const UserInput& event) {
  std::optional<WatchedEvent> watched;
  {
    std::lock_guard lk(mu_);
    watched = apply_and_watch_locked(event);
  }
  // The user's input waits for a watch that opens later, unlike this program's own.
  if (watched) to_watch(*watched);
}

std::size_t SimDesktop::pending_watch_events() const {
  std::lock_guard lk(watch_->mu);
  return watch_->events.size();
}

Pid SimDesktop::own_pid() const {
  std::lock_guard lk(mu_);
  return scene_.own_pid;
}

const profile::PlatformProfile& SimDesktop::profile() const {
  std::lock_guard lk(mu_);
  return *scene_.profile;
}

std::vector<platform::Process> SimDesktop::processes() {
  std::lock_guard lk(mu_);
  std::vector<platform::Process> out;
  out.reserve(scene_.apps.size());
  for (const auto& a : scene_.apps)
    out.push_back({a.pid, a.id, a.name, a.exe, a.bundle, a.regular, false, a.claimed_id});
  return out;
}

std::optional<platform::Process> SimDesktop::process(Pid pid) {
  std::lock_guard lk(mu_);
  if (const SimApp* a = scene_.app(pid))
    return platform::Process{a->pid, a->id, a->name, a->exe, a->bundle, a->regular, false, a->claimed_id};
  return std::nullopt;
}

std::optional<Pid> SimDesktop::frontmost_pid() {
  std::lock_guard lk(mu_);
  if (scene_.front && scene_.app(*scene_.front)) return scene_.front;
  return std::nullopt;
}

bool SimDesktop::activate(Pid pid) {
  std::lock_guard lk(mu_);
  if (!scene_.app(pid)) return false;
  ChordReaction raise;
  raise.action = Reaction::Raise;
  raise.other = pid;
  react_locked(raise);
  return true;
}

bool SimDesktop::path_exists(const std::string& path) {
  std::lock_guard lk(mu_);
  if (scene_.paths.contains(path)) return true;
  for (const auto& a : scene_.apps) {
    if (a.bundle.empty()) continue;
    for (const auto& f : a.frameworks)
      if (path == a.bundle + "/Contents/Frameworks/" + f) return true;
  }
  return false;
}

std::vector<platform::WindowRecord> SimDesktop::windows() {
  std::lock_guard lk(mu_);
  std::vector<platform::WindowRecord> out;
  out.reserve(scene_.windows.size());
  for (const auto& w : scene_.windows) {
    if (w.record) {
      out.push_back(*w.record);
      continue;
    }
    platform::WindowRecord r;
    r.number = static_cast<double>(w.number);
    r.pid = static_cast<double>(w.pid);
    r.kind = w.kind;
    r.alpha = w.alpha;
    r.bounds = w.bounds;
    r.title = w.title;
    r.unread = w.unread || w.tooltip_read.has_value();
    if (w.tooltip_read) r.kind = platform::WindowKind::Menu;
    if (w.owner)
      r.owner = w.owner;
    else if (const SimApp* a = scene_.app(w.pid); a && a->name)
      r.owner = a->name;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::vector<platform::WindowRecord>> SimDesktop::settled_windows(platform::Millis timeout) {
  bool held = false;
  {
    std::lock_guard lk(mu_);
    held = scene_.listing_held;
  }
  if (held) {
    clock_.sleep(timeout);
    return std::nullopt;
  }
  std::vector<platform::WindowRecord> out = windows();
  platform::Millis longest{0};
  {
    std::lock_guard lk(mu_);
    for (const auto& w : scene_.windows)
      if (w.tooltip_read) longest = std::max(longest, *w.tooltip_read);
  }
  if (longest.count() == 0) return out;
  // One read for all of them, cut at the listing's time.
  clock_.sleep(std::min(longest, timeout));
  if (longest > timeout) return out;
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < scene_.windows.size() && i < out.size(); ++i)
    if (scene_.windows[i].tooltip_read && !scene_.windows[i].record) {
      out[i].kind = platform::WindowKind::Floating;
      out[i].unread = false;
    }
  return out;
}

bool SimDesktop::foreign_grab() {
  std::lock_guard lk(mu_);
  return scene_.grab;
}

std::vector<platform::Display> SimDesktop::displays() {
  std::lock_guard lk(mu_);
  return scene_.displays;
}

platform::Point SimDesktop::pointer() {
  std::lock_guard lk(mu_);
  return scene_.pointer;
}

std::optional<bool> SimDesktop::screen_locked() {
  std::lock_guard lk(mu_);
  return scene_.locked;
}

platform::Permissions SimDesktop::permissions() {
  std::lock_guard lk(mu_);
  return scene_.permissions;
}

void SimDesktop::request_permission(std::string_view kind) {
  std::lock_guard lk(mu_);
  scene_.permission_requests.emplace_back(kind);
}

Element SimDesktop::handle(std::string name, Pid pid) const {
  return std::make_shared<SimHandle>(std::move(name), pid);
}

Element SimDesktop::application(Pid pid, platform::Millis) { return handle(app_element_name(pid), pid); }

std::optional<Pid> SimDesktop::element_pid(const Element& element) {
  const SimHandle* h = as_sim(element);
  if (!h || h->pid <= 0) return std::nullopt;
  return h->pid;
}

bool SimDesktop::same_element(const Element& a, const Element& b) {
  const SimHandle* x = as_sim(a);
  const SimHandle* y = as_sim(b);
  return x && y && x->name == y->name;
}

// A read's own time on the clock, then the hook the scene runs after each read. True when the
// answer came too late for the read's time-out.
bool SimDesktop::after_read(platform::Millis slow, platform::Millis timeout, const std::function<void()>& hook) {
  if (slow.count() > 0) clock_.sleep(std::min(slow, timeout));
  if (hook) hook();
  return slow.count() > 0 && slow >= timeout;
}

std::expected<SimDesktop::Answer, ReadFailure> SimDesktop::ask(const std::string& name, Pid pid, Question question,
                                                               platform::Millis timeout) {
  std::optional<ReadFault> fault;
  std::expected<Answer, ReadFailure> out = kInvalid;
  platform::Millis slow{0};
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    reads_.push({name, question});
    slow = scene_.slow_reads;
    hook = scene_.after_read;
    auto f = scene_.read_faults.find({name, question});
    if (f != scene_.read_faults.end() && !f->second.late)
      fault = f->second;
    else
      out = answer_locked(name, pid, question);
    if (f != scene_.read_faults.end() && f->second.late) slow = *f->second.late;
  }
  if (!fault) {
    if (after_read(slow, timeout, hook)) return kUnanswered;
    return out;
  }
  if (fault->timeout) {
    clock_.sleep(timeout);
    return kUnanswered;
  }
  return std::unexpected(fault->failure);
}

template <class T>
platform::Read<T> SimDesktop::ask_of(const Element& element, Question question, platform::Millis timeout) {
  const SimHandle* h = as_sim(element);
  if (!h) return kInvalid;
  return as_type<T>(ask(h->name, h->pid, question, timeout));
}

platform::Read<Element> SimDesktop::focused_app(platform::Millis timeout) {
  return as_type<Element>(ask(std::string(kSystem), 0, Question::FocusedApp, timeout));
}
platform::Read<Element> SimDesktop::focused_element(platform::Millis timeout) {
  return as_type<Element>(ask(std::string(kSystem), 0, Question::FocusedElement, timeout));
}
platform::Read<Role> SimDesktop::role(const Element& element, platform::Millis timeout) {
  return ask_of<Role>(element, Question::Role, timeout);
}
platform::Read<Role> SimDesktop::subrole(const Element& element, platform::Millis timeout) {
  return ask_of<Role>(element, Question::Subrole, timeout);
}
platform::Read<std::string> SimDesktop::text(const Element& element, platform::TextKind kind,
                                             platform::Millis timeout) {
  return ask_of<std::string>(element, text_question(kind), timeout);
}
platform::Read<TextRange> SimDesktop::selected_range(const Element& element, platform::Millis timeout) {
  return ask_of<TextRange>(element, Question::SelectedRange, timeout);
}
platform::Read<bool> SimDesktop::selected(const Element& element, platform::Millis timeout) {
  return ask_of<bool>(element, Question::Selected, timeout);
}
platform::Read<std::vector<Element>> SimDesktop::children(const Element& element, platform::Millis timeout) {
  return ask_of<std::vector<Element>>(element, Question::Children, timeout);
}
platform::Read<Element> SimDesktop::parent(const Element& element, platform::Millis timeout) {
  return ask_of<Element>(element, Question::Parent, timeout);
}
platform::Read<Element> SimDesktop::window_of(const Element& element, platform::Millis timeout) {
  return ask_of<Element>(element, Question::Window, timeout);
}
platform::Read<Element> SimDesktop::default_button(const Element& window, platform::Millis timeout) {
  return ask_of<Element>(window, Question::DefaultButton, timeout);
}
platform::Read<Element> SimDesktop::focused_window(const Element& app, platform::Millis timeout) {
  return ask_of<Element>(app, Question::FocusedWindow, timeout);
}
platform::Read<Element> SimDesktop::menu_bar(const Element& app, platform::Millis timeout) {
  return ask_of<Element>(app, Question::MenuBar, timeout);
}

// An app that answers either switch at all, whatever the value, is built on a web engine.
platform::Read<bool> SimDesktop::web_engine(const Element& app, platform::Millis timeout) {
  const SimHandle* h = as_sim(app);
  if (!h) return kInvalid;
  std::expected<Answer, ReadFailure> answer = ask(h->name, h->pid, Question::WebEngine, timeout);
  if (!answer) answer = ask(h->name, h->pid, Question::WebEngineFallback, timeout);
  if (!answer) return std::unexpected(answer.error());
  return true;
}

std::expected<SimDesktop::Answer, ReadFailure> SimDesktop::answer_locked(const std::string& name, Pid pid,
                                                                         Question question) {
  auto element_value = [&](std::string_view n) -> Element {
    const SimElement* e = scene_.element(n);
    return handle(std::string(n), e ? e->pid : 0);
  };
  auto convert = [&](const SimAttr& a) -> Answer {
    return std::visit(
        [&](const auto& v) -> Answer {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Ref>) {
            return element_value(v.name);
          } else if constexpr (std::is_same_v<T, Refs>) {
            std::vector<Element> list;
            for (const auto& n : v.names) list.push_back(element_value(n));
            return list;
          } else {
            return v;
          }
        },
        a.value);
  };
  auto text_or_none = [](const std::optional<std::string>& v) -> std::expected<Answer, ReadFailure> {
    if (!v) return kUnset;
    return Answer(*v);
  };
  // The window element of a window: its element of the window role without a parent.
  auto window_element = [&](std::uint32_t number) -> std::optional<std::string> {
    for (const auto& e : scene_.elements)
      if (e.window == number && e.role == Role::Window) return e.name;
    return std::nullopt;
  };

  if (name == kSystem) {
    std::optional<Pid> front;
    if (scene_.front && scene_.app(*scene_.front)) front = *scene_.front;
    if (question == Question::FocusedApp) {
      if (!front) return kUnset;
      return handle(app_element_name(*front), *front);
    }
    if (question == Question::FocusedElement) {
      const SimElement* f = front ? scene_.focused_of(*front) : nullptr;
      if (!f) return kUnset;
      return handle(f->name, f->pid);
    }
    return kUnsupported;
  }

  if (auto app_pid = app_element_pid(name)) {
    SimApp* app = scene_.app(*app_pid);
    if (!app) return kInvalid;
    if (auto it = app->attrs.find(question); it != app->attrs.end()) return convert(it->second);
    switch (question) {
      case Question::Role: return Role::Application;
      case Question::Title: return text_or_none(app->name);
      case Question::FocusedWindow:
        // The app's frontmost normal window that has an element.
        for (const auto& w : scene_.windows) {
          if (w.pid != *app_pid || w.kind != platform::WindowKind::Normal) continue;
          if (auto n = window_element(w.number)) return handle(*n, *app_pid);
        }
        return kUnset;
      case Question::MenuBar:
        for (const auto& e : scene_.elements)
          if (e.pid == *app_pid && e.role == Role::MenuBar) return handle(e.name, e.pid);
        return kUnset;
      default: return kUnsupported;
    }
  }

  SimElement* el = scene_.element(name);
  if (!el) return kInvalid;
  (void)pid;
  if (auto it = el->attrs.find(question); it != el->attrs.end()) return convert(it->second);
  switch (question) {
    case Question::Role:
      if (el->role == Role::Absent) return kUnset;
      return el->role;
    case Question::Subrole:
      if (el->subrole == Role::Absent) return kUnset;
      return el->subrole;
    case Question::Title: return text_or_none(el->title);
    case Question::Description: return text_or_none(el->description);
    case Question::Value: return text_or_none(el->value);
    case Question::Help: return text_or_none(el->help);
    case Question::SelectedRange:
      if (!el->selection) return kUnset;
      return *el->selection;
    case Question::Selected:
      if (!el->selected) return kUnset;
      return *el->selected;
    case Question::Window: {
      if (!el->window) return kUnset;
      auto n = window_element(*el->window);
      if (!n) return kUnset;
      return element_value(*n);
    }
    case Question::Parent:
      for (const auto& e : scene_.elements)
        if (std::find(e.children.begin(), e.children.end(), el->name) != e.children.end()) return handle(e.name, e.pid);
      if (el->role == Role::Window || el->role == Role::MenuBar) return handle(app_element_name(el->pid), el->pid);
      return kUnset;
    case Question::Children: {
      std::vector<Element> list;
      for (const auto& c : el->children)
        if (scene_.element(c)) list.push_back(element_value(c));
      return list;
    }
    case Question::DefaultButton:
      if (!el->default_button) return kUnset;
      return element_value(*el->default_button);
    default: return kUnsupported;
  }
}

std::optional<std::string> SimDesktop::hit_locked(double x, double y) const {
  const SimWindow* top = nullptr;
  for (const auto& w : scene_.windows) {
    if (w.click_through || !contains(w.bounds, x, y)) continue;
    top = &w;
    break;
  }
  if (!top) return std::nullopt;
  std::unordered_map<std::string_view, const SimElement*> by_name;
  for (const auto& e : scene_.elements) by_name.emplace(e.name, &e);
  const auto inside = [&](const SimElement& e) {
    return e.bounds ? contains(*e.bounds, x, y) : e.role == Role::Window;
  };
  // Down from an element that holds the point, into the child that holds it, the later sibling
  // being on top, as deep as that goes. A scene's element tree has no cycle (refused when set), so
  // the walk ends; it is a loop, as a tree may be as deep as a scene is long.
  const auto deepest = [&](const SimElement& top_element) -> std::optional<std::string> {
    if (!inside(top_element)) return std::nullopt;
    const SimElement* at = &top_element;
    for (std::size_t depth = 0; depth < scene_.elements.size(); ++depth) {
      const SimElement* next = nullptr;
      for (auto it = at->children.rbegin(); it != at->children.rend() && !next; ++it)
        if (auto c = by_name.find(*it); c != by_name.end() && inside(*c->second)) next = c->second;
      if (!next) break;
      at = next;
    }
    return at->name;
  };
  std::set<std::string_view> children;
  for (const auto& e : scene_.elements)
    for (const auto& c : e.children) children.insert(c);
  for (auto it = scene_.elements.rbegin(); it != scene_.elements.rend(); ++it) {
    if (it->window != top->number || children.contains(it->name)) continue;
    if (auto d = deepest(*it)) return d;
  }
  return std::nullopt;
}

platform::Read<Element> SimDesktop::element_at(float x, float y, platform::Millis timeout) {
  std::optional<ReadFault> fault;
  std::optional<std::string> hit;
  Pid pid = 0;
  platform::Millis slow{0};
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    reads_.push({std::string(kSystem), Question::ElementAtPoint});
    slow = scene_.slow_reads;
    hook = scene_.after_read;
    fault = scene_.hit_fault;
    if (fault && fault->late) {
      slow = *fault->late;
      fault.reset();
    }
    if (!fault) {
      hit = hit_locked(x, y);
      if (hit) pid = scene_.element(*hit)->pid;
    }
  }
  if (!fault && after_read(slow, timeout, hook)) return kUnanswered;
  if (fault) {
    if (fault->timeout) {
      clock_.sleep(timeout);
      return kUnanswered;
    }
    return std::unexpected(fault->failure);
  }
  if (!hit) return kUnset;
  return handle(*hit, pid);
}

std::int64_t SimDesktop::clipboard_change_count() {
  std::lock_guard lk(mu_);
  return scene_.clipboard.change_count;
}

std::optional<std::int64_t> SimDesktop::primary_change_count() {
  std::lock_guard lock(mu_);
  return scene_.primary;
}

platform::ClipboardContents SimDesktop::clipboard() {
  std::lock_guard lk(mu_);
  return scene_.clipboard;
}

bool SimDesktop::deliver(const PostedInput& event) {
  std::optional<WatchedEvent> watched;
  {
    std::lock_guard lk(mu_);
    ++posts_;
    if (scene_.failing_posts.contains(posts_)) return false;
    posted_.push({event, clock_.now_ms()});
    watched = apply_and_watch_locked(event);
  }
  if (!watched) return true;
  watched->own = true;
  bool tapped;
  {
    std::lock_guard lk(watch_->mu);
    tapped = watch_->taps > 0;
  }
  // Nobody watches: the system delivers the event to the apps only.
  if (tapped) to_watch(*watched);
  return true;
}

bool SimDesktop::post_move(const platform::PointerMove& move) { return deliver(move); }
bool SimDesktop::post_button(const platform::ButtonEvent& event) { return deliver(event); }
bool SimDesktop::post_key(const platform::KeyEvent& event) { return deliver(event); }
bool SimDesktop::post_scroll(const platform::ScrollEvent& event) { return deliver(event); }

bool SimDesktop::post_text(std::string_view text) {
  const bool down = deliver(TextStroke{std::string(text), true});
  const bool up = deliver(TextStroke{std::string(text), false});
  return down && up;
}

void SimDesktop::to_watch(WatchedEvent event) {
  {
    std::lock_guard lk(watch_->mu);
    // A watch that opens much later would not have seen the oldest of the user's input anyway.
    if (watch_->events.size() == kKeptUserInput) watch_->events.pop_front();
    watch_->events.push_back(event);
  }
  watch_->cv.notify_all();
}

std::unique_ptr<platform::InputTap> SimDesktop::open_input_tap() {
  {
    std::lock_guard lk(mu_);
    if (scene_.refuse_tap) return nullptr;
  }
  return std::make_unique<Tap>(watch_);
}

void SimDesktop::apply_locked(const platform::PointerMove& move) { scene_.pointer = move.to; }

void SimDesktop::apply_locked(const platform::ButtonEvent& event) {
  scene_.pointer = event.at;
  if (!event.down) return;
  const SimWindow* top = nullptr;
  for (const auto& w : scene_.windows)
    if (!w.click_through && contains(w.bounds, event.at.x, event.at.y)) {
      top = &w;
      break;
    }
  if (!top || !scene_.app(top->pid) || top->pid == scene_.own_pid) return;
  const Pid pid = top->pid;
  if (top->kind == platform::WindowKind::Normal && scene_.front != pid) {
    ChordReaction raise;
    raise.action = Reaction::Raise;
    raise.other = pid;
    react_locked(raise);
  }
  if (auto hit = hit_locked(event.at.x, event.at.y)) {
    SimElement* el = scene_.element(*hit);
    if (el && tab_stop(*el)) {
      for (auto& e : scene_.elements)
        if (e.pid == el->pid) e.focused = false;
      el->focused = true;
    }
  }
}

void SimDesktop::apply_locked(const TextStroke& text) {
  if (!text.down || !scene_.front) return;
  if (SimElement* el = scene_.focused_of(*scene_.front); el && editable(*el)) insert_text_locked(*el, text.text);
}

void SimDesktop::apply_locked(const platform::KeyEvent& event) {
  if (!event.down) return;
  const std::optional<Pid> front = scene_.front;
  for (const auto& r : scene_.chords) {
    if (r.key != event.key || r.modifiers != event.modifiers) continue;
    if (r.pid && r.pid != front) continue;
    const ChordReaction copy = r;  // the reaction may change the list of reactions
    react_locked(copy);
    return;
  }
  if (event.modifiers.any_of(Modifier::Super | Modifier::Ctrl | Modifier::Alt | Modifier::Fn) || !front) return;
  const bool shift = event.modifiers.has(Modifier::Shift);
  if (event.key == Key::Tab) {
    move_focus_locked(*front, shift);
    return;
  }
  SimElement* el = scene_.focused_of(*front);
  if (!el || !editable(*el)) return;
  std::string value = el->value.value_or("");
  const auto [start, end] = selected_bytes(value, el->selection);
  switch (event.key) {
    case Key::Backspace:
    case Key::Delete: {
      std::size_t a = start, b = end;
      if (a == b) {
        if (event.key == Key::Backspace) {
          if (a == 0) return;
          a = previous_char(value, a);
        } else {
          if (b >= value.size()) return;
          text::next_char(value, b);
        }
      }
      value.erase(a, b - a);
      el->selection = caret_at(value, a);
      el->value = std::move(value);
      return;
    }
    case Key::Left:
    case Key::Right: {
      std::size_t at = event.key == Key::Left ? start : end;
      if (start == end) {
        if (event.key == Key::Left && at > 0)
          at = previous_char(value, at);
        else if (event.key == Key::Right && at < value.size())
          text::next_char(value, at);
      }
      el->selection = caret_at(value, at);
      return;
    }
    case Key::Return:
      if (el->role == Role::TextArea) insert_text_locked(*el, "\n");
      return;
    default:
      if (auto c = platform::us_char(event.key, shift)) {
        std::string s;
        text::append_utf8(s, *c);
        insert_text_locked(*el, s);
      }
      return;
  }
}

void SimDesktop::insert_text_locked(SimElement& el, std::string_view inserted) {
  std::string value = el.value.value_or("");
  const auto [start, end] = selected_bytes(value, el.selection);
  value.replace(start, end - start, inserted);
  el.selection = caret_at(value, start + inserted.size());
  el.value = std::move(value);
}

void SimDesktop::move_focus_locked(Pid pid, bool backwards) {
  SimElement* current = scene_.focused_of(pid);
  std::vector<SimElement*> stops;
  for (auto& e : scene_.elements)
    if (e.pid == pid && tab_stop(e) && (!current || e.window == current->window)) stops.push_back(&e);
  if (stops.empty()) return;
  std::size_t next = backwards ? stops.size() - 1 : 0;
  if (current) {
    auto it = std::find(stops.begin(), stops.end(), current);
    if (it != stops.end()) {
      const std::size_t i = static_cast<std::size_t>(it - stops.begin());
      next = backwards ? (i + stops.size() - 1) % stops.size() : (i + 1) % stops.size();
    }
    current->focused = false;
  }
  stops[next]->focused = true;
}

void SimDesktop::react_locked(const ChordReaction& r) {
  const std::optional<Pid> front = scene_.front;
  SimElement* el = front ? scene_.focused_of(*front) : nullptr;
  auto selected_text = [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
    if (!el || !el->value || !el->selection) return std::nullopt;
    const auto range = selected_bytes(*el->value, el->selection);
    if (range.first == range.second) return std::nullopt;
    return range;
  };
  switch (r.action) {
    case Reaction::Copy:
    case Reaction::Cut: {
      // A secure field never gives its text away.
      if (!el || el->role == Role::SecureText || el->subrole == Role::SecureText) return;
      auto range = selected_text();
      if (!range) return;
      scene_.clipboard.change_count += 1;
      scene_.clipboard.types = {"public.utf8-plain-text"};
      scene_.clipboard.text = el->value->substr(range->first, range->second - range->first);
      if (r.action == Reaction::Cut) insert_text_locked(*el, "");
      return;
    }
    case Reaction::Paste:
      if (el && editable(*el) && scene_.clipboard.text) insert_text_locked(*el, *scene_.clipboard.text);
      return;
    case Reaction::OpenMenu:
      if (r.menu) {
        // Pressed again, the same menu comes to the front rather than twice.
        std::erase_if(scene_.windows, [&](const SimWindow& w) { return w.number == r.menu->number; });
        scene_.windows.insert(scene_.windows.begin(), *r.menu);
      }
      if (r.select)
        if (SimElement* s = scene_.element(*r.select)) s->selected = true;
      return;
    case Reaction::Quit: {
      if (!front) return;
      const Pid gone = *front;
      std::erase_if(scene_.windows, [&](const SimWindow& w) { return w.pid == gone; });
      std::erase_if(scene_.elements, [&](const SimElement& e) { return e.pid == gone; });
      std::erase_if(scene_.apps, [&](const SimApp& a) { return a.pid == gone; });
      scene_.front.reset();
      for (const auto& w : scene_.windows)
        if (w.kind == platform::WindowKind::Normal && scene_.app(w.pid) && w.pid != scene_.own_pid) {
          scene_.front = w.pid;
          break;
        }
      return;
    }
    case Reaction::Raise: {
      if (!scene_.app(r.other)) return;
      scene_.front = r.other;
      // The app's normal windows move in front of every other normal window, in their order.
      const auto normal = [](const SimWindow& w) { return w.kind == platform::WindowKind::Normal; };
      auto first_normal = std::find_if(scene_.windows.begin(), scene_.windows.end(), normal);
      std::stable_partition(first_normal, scene_.windows.end(),
                            [&](const SimWindow& w) { return normal(w) && w.pid == r.other; });
      return;
    }
    case Reaction::Custom:
      if (r.custom) r.custom(scene_);
      return;
  }
}

// ---- capture -------------------------------------------------------------------------------------

bool SimDesktop::capture_supported() {
  std::lock_guard lk(mu_);
  return !scene_.capture.unsupported;
}

platform::Awaited<platform::ShareableContent> SimDesktop::shareable_content(platform::Millis timeout) {
  CaptureFaults faults;
  platform::ShareableContent content;
  {
    std::lock_guard lk(mu_);
    faults = scene_.capture;
    content.displays = scene_.displays;
    for (const auto& a : scene_.apps)
      content.apps.push_back({a.pid, a.id.value_or(""), a.name.value_or(a.id.value_or(""))});
    for (const auto& w : scene_.windows) {
      const SimApp* a = scene_.app(w.pid);
      content.windows.push_back({w.number, w.pid, a ? a->id.value_or("") : "", w.kind, w.bounds});
    }
  }
  if (faults.content_timeout) {
    clock_.sleep(timeout);
    return {};
  }
  if (faults.content_null) return {true, std::nullopt};
  return {true, std::move(content)};
}

platform::Awaited<Canvas> SimDesktop::capture(const platform::CaptureRequest& request, platform::Millis timeout) {
  CaptureFaults faults;
  std::optional<std::uint32_t> display;
  {
    std::lock_guard lk(mu_);
    faults = scene_.capture;
    for (const auto& d : scene_.displays)
      if (d.id == request.display_id) display = d.id;
    if (!display && !scene_.displays.empty()) display = scene_.displays.front().id;
  }
  if (faults.image_timeout) {
    clock_.sleep(timeout);
    return {};
  }
  if (faults.image_null || !display) return {true, std::nullopt};
  std::set<Pid> include;
  for (const auto& a : request.include_apps) include.insert(a.pid);
  const std::set<std::uint32_t> except(request.except_windows.begin(), request.except_windows.end());
  return {true, render(*display, request.source_rect, include, except)};
}

Canvas SimDesktop::render(std::uint32_t display_id, const std::optional<Rect>& region, const std::set<Pid>& include,
                          const std::set<std::uint32_t>& except) const {
  std::lock_guard lk(mu_);
  platform::Display d;
  bool found = false;
  for (const auto& x : scene_.displays)
    if (x.id == display_id) {
      d = x;
      found = true;
    }
  if (!found) return Canvas(1, 1);
  const double scale = std::isfinite(d.scale) && d.scale > 0 ? d.scale : 1.0;
  const Rect area = region.value_or(Rect{0, 0, d.bounds.width, d.bounds.height});
  Canvas c(canvas_side(area.width, scale), canvas_side(area.height, scale));
  for (std::size_t i = 0; i < c.rgb.size(); i += 3) {
    c.rgb[i] = kBlank.r;
    c.rgb[i + 1] = kBlank.g;
    c.rgb[i + 2] = kBlank.b;
  }
  // Canvas pixels per point across and down (the region is stretched to the canvas).
  const double sx = c.width / (area.width > 0 ? area.width : 1.0);
  const double sy = c.height / (area.height > 0 ? area.height : 1.0);
  const double ox = d.bounds.x + area.x, oy = d.bounds.y + area.y;
  for (auto it = scene_.windows.rbegin(); it != scene_.windows.rend(); ++it) {
    const SimWindow& w = *it;
    if (!include.contains(w.pid) || except.contains(w.number)) continue;
    const std::int64_t x0 = pixel_edge((w.bounds.x - ox) * sx, c.width);
    const std::int64_t x1 = pixel_edge((w.bounds.x + w.bounds.width - ox) * sx, c.width);
    const std::int64_t y0 = pixel_edge((w.bounds.y - oy) * sy, c.height);
    const std::int64_t y1 = pixel_edge((w.bounds.y + w.bounds.height - oy) * sy, c.height);
    for (std::int64_t y = y0; y < y1; ++y) {
      for (std::int64_t x = x0; x < x1; ++x) {
        std::uint8_t* p = c.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        if (w.bitmap && w.bitmap->width > 0 && w.bitmap->height > 0 && w.bounds.width > 0 && w.bounds.height > 0) {
          // Nearest source pixel of the point at this pixel's centre.
          const double px = (ox + (x + 0.5) / sx - w.bounds.x) / w.bounds.width * w.bitmap->width;
          const double py = (oy + (y + 0.5) / sy - w.bounds.y) / w.bounds.height * w.bitmap->height;
          const auto bx = static_cast<std::uint32_t>(std::clamp(pixel_edge(std::floor(px), w.bitmap->width - 1),
                                                                std::int64_t{0}, std::int64_t{w.bitmap->width - 1}));
          const auto by = static_cast<std::uint32_t>(std::clamp(pixel_edge(std::floor(py), w.bitmap->height - 1),
                                                                std::int64_t{0}, std::int64_t{w.bitmap->height - 1}));
          const std::uint8_t* s = w.bitmap->pixel(bx, by);
          p[0] = s[0];
          p[1] = s[1];
          p[2] = s[2];
        } else {
          p[0] = w.color.r;
          p[1] = w.color.g;
          p[2] = w.color.b;
        }
      }
    }
  }
  return c;
}

}  // namespace computer::sim
