#include "computer/x11/atspi.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "computer/platform/utf16.h"
#include "computer/x11/atspi_state.h"
#include "computer/x11/hit_search.h"
#include "errors.h"
#include "util/text.h"

namespace computer::x11 {

using atspi::Fault;
using atspi::Found;
using atspi::kUnsupported;
using atspi::kWalkBudget;
using atspi::Seen;
using atspi::TextRange;
using atspi::wrap;

namespace {

// The longest text read from an element, in characters.
constexpr int kMaxTextChars = 4096;

// A role that cannot be told may be a password's: treated as one.
bool is_secure(const bus::Facts& f) { return !f.role || *f.role == ATSPI_ROLE_PASSWORD_TEXT; }

bool offers(const std::vector<std::string>& ifaces, std::string_view which) {
  return std::find(ifaces.begin(), ifaces.end(), which) != ifaces.end();
}

}  // namespace

// ---- pure mappings -------------------------------------------------------------------------------

MappedRole map_role(std::uint32_t atspi_role, RoleHints hints) {
  switch (static_cast<AtspiRole>(atspi_role)) {
    case ATSPI_ROLE_PASSWORD_TEXT: return {Role::SecureText, Role::SecureText};
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT: return {hints.multi_line ? Role::TextArea : Role::TextField};
    case ATSPI_ROLE_COMBO_BOX: return {hints.editable ? Role::ComboBox : Role::PopUpButton};
    case ATSPI_ROLE_PUSH_BUTTON: return {hints.has_popup ? Role::MenuButton : Role::Button};
    case ATSPI_ROLE_MENU_BAR: return {Role::MenuBar};
    case ATSPI_ROLE_MENU: return {hints.in_menu_bar ? Role::MenuBarItem : Role::Menu};
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return {Role::MenuItem};
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME: return {Role::WebArea};
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return {Role::Window};
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER: return {Role::Group};
    case ATSPI_ROLE_SCROLL_PANE: return {Role::ScrollArea};
    case ATSPI_ROLE_SPLIT_PANE: return {Role::SplitGroup};
    case ATSPI_ROLE_APPLICATION: return {Role::Application};
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return {Role::Image};
    case ATSPI_ROLE_TABLE_CELL: return {Role::Cell};
    // One item of a list, a tree or a table (a file manager's icon, a process list's row, a
    // character map's tile): what it is called tells what pressing it does, as for any element,
    // and it is no container to look past.
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM:
    case ATSPI_ROLE_TABLE_ROW: return {Role::Row};
    case ATSPI_ROLE_PAGE_TAB_LIST: return {Role::TabList};
    case ATSPI_ROLE_PAGE_TAB: return {Role::Tab};
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return {Role::StaticText};
    default: return {Role::Unknown};
  }
}

Rect window_content(const Rect& frame, double width, double height) {
  const double side = std::max(0.0, (frame.width - width) / 2);
  const double top = std::max(0.0, frame.height - height - side);
  return Rect{frame.x + side, frame.y + top, width, height};
}

bool is_web_toolkit(std::string_view toolkit) {
  const std::string t = text::to_lower(toolkit);
  for (std::string_view web : {"chromium", "gecko", "electron", "webkit", "blink", "chrome"})
    if (t.find(web) != std::string::npos) return true;
  return false;
}

// ---- the reads of one element --------------------------------------------------------------------

// The mapped role; `parent_out` is given the element's parent, read along with it.
Read<MappedRole> Accessibility::State::role_of(const Ref& r, Deadline d, std::optional<Ref>* parent_out) {
  const auto facts = bus.look({r}, {.states = true, .role = true, .parent = true}, d);
  if (parent_out && facts[0].parent) *parent_out = *facts[0].parent;
  const auto& role = facts[0].role;
  if (!role) return kUnanswered;
  const bus::States set = facts[0].states.value_or(bus::States{});
  RoleHints hints{.editable = set.has(ATSPI_STATE_EDITABLE),
                  .multi_line = set.has(ATSPI_STATE_MULTI_LINE),
                  .has_popup = set.has(ATSPI_STATE_HAS_POPUP)};
  if (*role == ATSPI_ROLE_MENU) {
    if (const auto& parent = facts[0].parent; parent && *parent)
      hints.in_menu_bar = bus.role(*parent, d) == ATSPI_ROLE_MENU_BAR;
  }
  return map_role(*role, hints);
}

// A secure field's length comes along with its role and is dropped unread. A numeric value (a
// slider's) is no text: it is asked, so an app that does not answer is still Unanswered.
Read<std::string> Accessibility::State::text_value(const Ref& r, Deadline d) {
  const auto facts = bus.look({r}, {.role = true, .interfaces = true, .characters = true}, d);
  if (is_secure(facts[0])) return kUnsupported;
  const auto& ifaces = facts[0].interfaces;
  if (!ifaces) return kUnanswered;
  if (offers(*ifaces, bus::kTextInterface)) {
    const auto& count = facts[0].characters;
    if (!count) return kUnanswered;
    auto s = bus.text(r, 0, std::min(*count, kMaxTextChars), d);
    if (!s) return kUnanswered;
    return std::move(*s);
  }
  if (offers(*ifaces, bus::kValueInterface)) {
    if (!bus.current_value(r, d)) return kUnanswered;
    return kUnset;
  }
  return kUnset;
}

Read<TextRange> Accessibility::State::selection(const Ref& r, Deadline d) {
  const auto facts = bus.look({r}, {.role = true, .interfaces = true, .selections = true}, d);
  if (is_secure(facts[0])) return kUnsupported;
  const auto& ifaces = facts[0].interfaces;
  if (!ifaces) return kUnanswered;
  if (!offers(*ifaces, bus::kTextInterface)) return kUnsupported;
  std::int32_t start = 0, end = 0;
  const auto& n = facts[0].selections;
  if (!n) return kUnanswered;
  if (*n > 0) {
    auto range = bus.selection(r, 0, d);
    if (!range) return kUnanswered;
    start = std::min(range->first, range->second);
    end = std::max(range->first, range->second);
  } else {
    const auto& caret = facts[0].caret;
    if (!caret) return kUnanswered;
    start = end = *caret;
  }
  // AT-SPI counts characters; the rules count UTF-16 units.
  std::string before;
  if (end > 0) {
    auto s = bus.text(r, 0, end, d);
    if (!s) return kUnanswered;
    before = std::move(*s);
  }
  std::size_t cut = 0;
  for (std::int32_t i = 0; i < start && cut < before.size(); ++i) text::next_char(before, cut);
  const auto loc = static_cast<std::int64_t>(platform::utf16_length(std::string_view(before).substr(0, cut)));
  const auto len = static_cast<std::int64_t>(platform::utf16_length(std::string_view(before).substr(cut)));
  return TextRange{loc, len};
}

Read<MappedRole> Accessibility::State::mapped_role(const Handle& h, Deadline d) {
  {
    std::lock_guard lock(h.mu);
    if (h.role) return *h.role;
  }
  std::optional<Ref> parent;
  TV_TRY(m, role_of(h.ref, d, &parent));
  std::lock_guard lock(h.mu);
  h.role = m;
  if (parent) h.parent = std::move(parent);
  return m;
}

Read<Element> Accessibility::State::parent(const Handle& h, Deadline d) {
  std::optional<Ref> known;
  {
    std::lock_guard lock(h.mu);
    known = h.parent;
  }
  bus::Got<Ref> parent = known ? bus::Got<Ref>(std::move(*known)) : bus.parent(h.ref, d);
  if (!parent) return kUnanswered;
  if (!*parent) return kUnset;
  // Every app's own object sits at the same path: no call needed to tell it.
  const bool is_app = parent->path == bus::kAppRootPath;
  return wrap(is_app ? Handle::Kind::App : Handle::Kind::Node, std::move(*parent), h.pid);
}

Read<Element> Accessibility::State::window_of(const Handle& h, Deadline d) {
  Ref at = h.ref;
  for (int depth = 0; at && depth < 64; ++depth) {
    auto facts = bus.look({at}, {.role = true, .parent = true}, d);
    const auto& role = facts[0].role;
    if (!role) return kUnanswered;
    if (map_role(*role).role == Role::Window) return wrap(Handle::Kind::Node, std::move(at), h.pid);
    auto& parent = facts[0].parent;
    if (!parent) return kUnanswered;
    at = std::move(*parent);
  }
  return kUnset;
}

Read<std::vector<Element>> Accessibility::State::children(const Handle& h, Deadline d) {
  auto kids = bus.children(h.ref, d);
  if (!kids) return kUnanswered;
  // Their states come along (whether each is selected): asked of all at once here rather than
  // of one after another by the reads that follow.
  const auto facts = bus.look(*kids, {.states = true}, d);
  std::vector<Element> out;
  for (std::size_t i = 0; i < kids->size(); ++i)
    out.push_back(std::make_shared<Handle>(Handle::Kind::Node, std::move((*kids)[i]), h.pid,
                                           facts[i].states ? std::optional(*facts[i].states) : std::nullopt));
  return out;
}

// A window's default button is one of its own controls, never an item of the data a table, tree
// or list shows: the walk passes those over (a file manager's view of a big folder is most of
// its tree, and a walk through it outlasts the read). GTK 4 marks no button the default one (its
// bridge has no such state), so in a GTK 4 app a walk would find none: none is read without one.
Read<Element> Accessibility::State::default_button(const Handle& h, Deadline d) {
  if (shown_states.gtk4(h.ref, d) == true) return kUnset;
  int budget = kWalkBudget;
  Found b = walks.search(h.ref, budget, d, [](const Ref&, const bus::Facts& f) {
    if (!f.states || !f.role) return Seen::Unknown;
    if (atspi::draws_its_rows(*f.role)) return Seen::Closed;
    if (!f.states->has(ATSPI_STATE_IS_DEFAULT)) return Seen::No;
    return *f.role == std::uint32_t{ATSPI_ROLE_PUSH_BUTTON} ? Seen::Yes : Seen::No;
  });
  if (b.ref) return wrap(Handle::Kind::Node, std::move(b.ref), h.pid);
  if (!b.whole) return kUnanswered;
  return kUnset;
}

// ---- the interface -------------------------------------------------------------------------------

Accessibility::Accessibility(ScreenContext context, Pid own_pid)
    : state_(std::make_unique<State>(std::move(context), own_pid)) {}

Accessibility::~Accessibility() = default;

bool Accessibility::available() { return state_->bus.ready(deadline_after(platform::kReadTimeout)); }

Element Accessibility::application(Pid pid, platform::Millis timeout) {
  return state_->apps.app_element(pid, deadline_after(timeout));
}

Read<Role> Accessibility::role(const Element& asked_of, platform::Millis timeout) {
  const Element element = state_->apps.looked_up(asked_of, deadline_after(timeout));
  const Handle* h = as_handle(element);
  if (h && h->kind == Handle::Kind::App && h->ref) return Role::Application;
  TV_TRY(node, asked(element, Handle::Kind::Node));
  TV_TRY(m, state_->mapped_role(*node, deadline_after(timeout)));
  return m.role;
}

Read<Role> Accessibility::subrole(const Element& element, platform::Millis timeout) {
  TV_TRY(node, asked(element, Handle::Kind::Node));
  TV_TRY(m, state_->mapped_role(*node, deadline_after(timeout)));
  return m.subrole;
}

Read<std::string> Accessibility::text(const Element& asked_of, platform::TextKind kind, platform::Millis timeout) {
  const Deadline d = deadline_after(timeout);
  const Element element = state_->apps.looked_up(asked_of, d);
  // An app's element has a name (its title) and nothing else.
  const Handle* h = as_handle(element);
  const Handle::Kind of =
      h && h->kind == Handle::Kind::App && kind == platform::TextKind::Title ? Handle::Kind::App : Handle::Kind::Node;
  TV_TRY(subject, asked(element, of));
  switch (kind) {
    case platform::TextKind::Title:
    case platform::TextKind::Description: {
      auto s = kind == platform::TextKind::Title ? state_->bus.name(subject->ref, d)
                                                 : state_->bus.description(subject->ref, d);
      if (!s) return kUnanswered;
      // GTK 4 names an element that has no name of its own for its widget's class: no label. An
      // app whose toolkit did not answer is read so too.
      if (kind == platform::TextKind::Title && of == Handle::Kind::Node && is_gtk_class_name(*s) &&
          state_->shown_states.shown_state(subject->ref, d) == ATSPI_STATE_VISIBLE)
        return kUnset;
      return std::move(*s);
    }
    case platform::TextKind::Value: return state_->text_value(subject->ref, d);
    case platform::TextKind::Help: return kUnsupported;
  }
  return kUnsupported;
}

Read<TextRange> Accessibility::selected_range(const Element& element, platform::Millis timeout) {
  TV_TRY(node, asked(element, Handle::Kind::Node));
  return state_->selection(node->ref, deadline_after(timeout));
}

// A menu that says it is selected while it lists its items and none of them shows is a title the
// app left selected once its menu closed (Swing leaves a menu bar's menu so): not selected. One that
// lists no items (a toolkit may list them only while the menu is open), too many to ask, or items
// whose states did not come is taken at its word.
Read<bool> Accessibility::selected(const Element& element, platform::Millis timeout) {
  TV_TRY(node, asked(element, Handle::Kind::Node));
  const Deadline d = deadline_after(timeout);
  std::optional<bus::States> states = node->states;
  if (!states) {
    auto s = state_->bus.states(node->ref, d);
    if (!s) return kUnanswered;
    states = *s;
  }
  if (!states->has(ATSPI_STATE_SELECTED)) return false;
  constexpr std::size_t kMaxItemsAsked = 256;
  const auto menu = state_->bus.look({node->ref}, {.role = true, .children = true}, d);
  if (!menu[0].role || *menu[0].role != std::uint32_t{ATSPI_ROLE_MENU} || !menu[0].children) return true;
  const std::vector<bus::Ref>& items = *menu[0].children;
  if (items.empty() || items.size() > kMaxItemsAsked) return true;
  const AtspiStateType shown = state_->shown_states.shown_state(node->ref, d);
  for (const bus::Facts& item : state_->bus.look(items, {.states = true}, d)) {
    if (atspi::gone(item)) continue;
    if (!item.states || item.states->has(shown)) return true;
  }
  return false;
}

Read<std::vector<Element>> Accessibility::children(const Element& element, platform::Millis timeout) {
  TV_TRY(node, asked(element, Handle::Kind::Node));
  return state_->children(*node, deadline_after(timeout));
}

Read<Element> Accessibility::parent(const Element& element, platform::Millis timeout) {
  TV_TRY(node, asked(element, Handle::Kind::Node));
  return state_->parent(*node, deadline_after(timeout));
}

Read<Element> Accessibility::window_of(const Element& element, platform::Millis timeout) {
  TV_TRY(node, asked(element, Handle::Kind::Node));
  return state_->window_of(*node, deadline_after(timeout));
}

Read<Element> Accessibility::default_button(const Element& window, platform::Millis timeout) {
  TV_TRY(node, asked(window, Handle::Kind::Node));
  return state_->default_button(*node, deadline_after(timeout));
}

Read<bool> Accessibility::web_engine(const Element& asked_of, platform::Millis timeout) {
  const Deadline d = deadline_after(timeout);
  const Element app = state_->apps.looked_up(asked_of, d);
  TV_TRY(h, asked(app, Handle::Kind::App));
  auto toolkit = state_->bus.toolkit(h->ref, d);
  if (!toolkit) return kUnanswered;
  return is_web_toolkit(*toolkit);
}

std::optional<Pid> Accessibility::element_pid(const Element& element) {
  const Handle* h = as_handle(element);
  if (!h || h->pid <= 0) return std::nullopt;
  return h->pid;
}

bool Accessibility::same_element(const Element& a, const Element& b) {
  const Handle* x = as_handle(a);
  const Handle* y = as_handle(b);
  if (!x || !y) return false;
  return x->ref && x->ref == y->ref;
}

}  // namespace computer::x11
