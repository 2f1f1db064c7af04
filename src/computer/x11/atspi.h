// Accessibility on Linux through AT-SPI, read-only and answered in the desktop seam's terms:
// AT-SPI's roles mapped onto the seam's, the labels, text values and selections (in UTF-16 units),
// the focused element, the element at a point, the default button and the open menu-bar item. The
// reads go over a bus connection of their own (atspi_bus.h), never the one this program's own
// accessibility and GTK's main loop use. Every read is bounded by its time-out; an app that does
// not answer reads as a failure, never as an empty answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "computer/platform/desktop.h"

namespace computer::x11 {

using platform::Pid;
using platform::Read;
using platform::Role;

// The X side the accessibility reads need: the process in front, and the topmost window at a
// point. Each answers by the read's deadline: Unset when there is no such process or window,
// Unanswered when the X side could not be asked in time.
struct ScreenContext {
  using Deadline = std::chrono::steady_clock::time_point;
  std::function<Read<platform::Pid>(Deadline)> frontmost;
  struct Hit {
    platform::Pid pid = 0;
    std::string title{};
    Rect bounds{};
  };
  std::function<Read<Hit>(double x, double y, Deadline)> window_at;
};

// Maps an AT-SPI role (its AtspiRole number) to the seam's role and subrole, told apart further by
// what `RoleHints` says of the element. A role the rules do not tell apart from an unknown one is
// Unknown: the careful reading, as a press into it is judged the most consequential.
struct MappedRole {
  Role role = Role::Absent;
  Role subrole = Role::Absent;
  bool operator==(const MappedRole&) const = default;
};
struct RoleHints {
  bool editable = false;     // the element is editable
  bool multi_line = false;   // a text of several lines
  bool has_popup = false;    // a button opening a menu
  bool in_menu_bar = false;  // a menu whose parent is a menu bar
};
MappedRole map_role(std::uint32_t atspi_role, RoleHints hints = {});

// Where a window's content of the given size lies in its X frame, for toolkits that answer in
// coordinates relative to the window: the frame's side border also below it, the rest of the
// height above it (the title bar).
Rect window_content(const Rect& frame, double width, double height);

// Whether an AT-SPI toolkit name is a web engine ("Chromium", "Gecko", Electron, WebKit).
bool is_web_toolkit(std::string_view toolkit);

// Where an app's focused element that takes typing lies on the screen, and what it is.
struct TypingFocus {
  Rect place{};
  bool text = false;  // an editable text; else a list, table or tree that draws its rows
};

class Accessibility {
 public:
  Accessibility(ScreenContext context, Pid own_pid);
  ~Accessibility();
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  // The accessibility bus answers.
  bool available();
  // The questions of the desktop seam (platform::Desktop), each bounded by its time-out.
  Read<platform::Element> focused_app(platform::Millis timeout);
  Read<platform::Element> focused_element(platform::Millis timeout);
  Read<platform::Element> element_at(double x, double y, platform::Millis timeout);
  platform::Element application(Pid pid, platform::Millis timeout);
  Read<Role> role(const platform::Element& element, platform::Millis timeout);
  Read<Role> subrole(const platform::Element& element, platform::Millis timeout);
  Read<std::string> text(const platform::Element& element, platform::TextKind kind, platform::Millis timeout);
  Read<platform::TextRange> selected_range(const platform::Element& element, platform::Millis timeout);
  Read<bool> selected(const platform::Element& element, platform::Millis timeout);
  Read<std::vector<platform::Element>> children(const platform::Element& element, platform::Millis timeout);
  Read<platform::Element> parent(const platform::Element& element, platform::Millis timeout);
  Read<platform::Element> window_of(const platform::Element& element, platform::Millis timeout);
  Read<platform::Element> default_button(const platform::Element& window, platform::Millis timeout);
  Read<platform::Element> focused_window(const platform::Element& app, platform::Millis timeout);
  Read<platform::Element> menu_bar(const platform::Element& app, platform::Millis timeout);
  // Whether a web document of the app's windows (one the menu-bar walk passes over) shows a menu:
  // the app's own search of each document for a showing menu role, or where it offers none a walk
  // of at most a few thousand elements. Unanswered when not every document was seen whole.
  Read<bool> document_menu(const platform::Element& app, platform::Millis timeout);
  Read<bool> web_engine(const platform::Element& app, platform::Millis timeout);
  // Whether the process shows a menu: an element with a menu role among its windows' showing
  // elements (in GTK 4, which marks only its windows showing, its visible ones), a menu bar's own
  // menu only while it says it is selected or expanded. Lists, tables, texts and the like are not
  // looked into (no menu lives there), so a long list costs nothing; a web document is searched
  // for menus alone. Unset when the process is not on the bus; Unanswered when not every element
  // that could be a menu was seen.
  Read<bool> shows_menu(Pid pid, platform::Millis timeout);
  // Whether the process's pop-ups typed as menus hold no menu: its toolkit says it is GTK 4 (which
  // types every pop-up a menu, tooltips included, and lists a menu it shows under the widget it is
  // attached to) and a whole walk finds no menu showing (`shows_menu`). False for every other
  // toolkit, where the type is its word, and when a menu shows; Unset when the process is not on
  // the bus; Unanswered when the toolkit or the walk could not be read. Only a true answer tells
  // that a pop-up is no menu.
  Read<bool> shows_only_tooltips(Pid pid, platform::Millis timeout);
  // Where on the screen the process's focused element lies when it takes typing, as a text (an
  // entry or a text that says it is focused and editable) or as a list's type-ahead (a list, table
  // or tree that draws its rows and has the focus itself): what tells a search box an app draws in
  // a pop-up of its own from a menu (popups.h). Unset when the focus is anything else or nowhere;
  // Unanswered when the focus or its facts could not be read.
  Read<TypingFocus> typing_focus(Pid pid, platform::Millis timeout);
  std::optional<Pid> element_pid(const platform::Element& element);
  bool same_element(const platform::Element& a, const platform::Element& b);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace computer::x11
