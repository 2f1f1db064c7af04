// The desktop seam of computer use: the primitive reads and posts that the platform operations,
// the action checks, input posting, screenshots and the input watch are written against. One
// portable implementation of those rules runs over any back-end (the simulated desktop of the
// tests and the headless driver; the X11 back-end).
//
// The seam can ask about another app's accessibility elements but has no way to set anything on
// one: "never change another app's elements" holds by construction, whatever code sits above it.
//
// Coordinates are display points in one global space: origin at the top-left of the main display,
// y growing downwards. Numbers the system hands over loosely (window numbers, pids) stay 64-bit
// floats here, as the system gave them; the portable code converts them with saturation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/platform/accessibility.h"
#include "computer/platform/keys.h"
#include "computer/platform/records.h"
#include "computer/profile.h"

namespace computer::platform {

using Pid = std::int32_t;
using Millis = std::chrono::milliseconds;

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// ---- processes and apps ------------------------------------------------------------------------

// A running process the desktop knows about.
struct Process {
  Pid pid = 0;
  std::optional<std::string> app_id{};  // the app's identifier; none: no app identity at all
  std::optional<std::string> name{};    // the localised name; none when the app has none
  std::string exe_path{};               // the executable's path; empty when unknown
  std::string bundle_path{};            // the app's bundle folder; empty when it has none
  bool regular = true;                  // an ordinary app with windows (not an agent or daemon)
  bool terminated = false;
  std::optional<std::string> claimed_id{};  // another app its window says it is (RunningApp::claimed_id)
  bool operator==(const Process&) const = default;
};

// ---- windows and displays ----------------------------------------------------------------------

// What a window is to the rules that look through or stop at it. A back-end names each listed
// window's kind from what the desktop says of it (a window type, a dock or panel flag).
enum class WindowKind : std::uint8_t {
  Normal,    // an app's ordinary window
  Floating,  // an app's window kept above the ordinary ones: a floating palette, a full-screen overlay
  Lowered,   // an app's window kept below the ordinary ones
  Menu,      // an app's open menu or pop-up list
  // The desktop's own windows, which belong to no app the user works in:
  Panel,          // its bar or panel (a dock, a top bar, a menu bar)
  SystemOverlay,  // drawn above its panels (the pointer's helpers and the like): a small one hides nothing
  System,         // any other: it hides what lies under it
};

// A window that is the desktop's own rather than an app's.
constexpr bool is_system(WindowKind kind) {
  return kind == WindowKind::Panel || kind == WindowKind::SystemOverlay || kind == WindowKind::System;
}

// One on-screen window as the desktop lists it. Every field may be missing; the numbers are the
// raw 64-bit floats of the system's records.
struct WindowRecord {
  std::optional<double> number{};
  std::optional<double> pid{};
  std::optional<WindowKind> kind{};
  std::optional<double> alpha{};
  std::optional<Rect> bounds{};
  std::optional<std::string> owner{};  // the owning app's name
  std::optional<std::string> title{};
  // Its kind rests on a read that told nothing (late, cut short, or never made): a menu by its
  // own word that no read could confirm or clear. Nobody can say a menu is open there, only that
  // one may be.
  bool unread = false;
  bool operator==(const WindowRecord&) const = default;
};

struct Display {
  std::uint32_t id = 0;
  Rect bounds{};       // display points
  double scale = 1.0;  // pixels per point
  bool operator==(const Display&) const = default;
};

struct Permissions {
  bool accessibility = false;
  bool screen_recording = false;
  bool operator==(const Permissions&) const = default;
};

// ---- accessibility -----------------------------------------------------------------------------

// Messaging time-outs of the reads: of a question about an element or the whole desktop, and of
// one about an app.
inline constexpr Millis kReadTimeout{500};
inline constexpr Millis kAppReadTimeout{300};

// ---- clipboard ---------------------------------------------------------------------------------

struct ClipboardContents {
  std::int64_t change_count = 0;
  std::vector<std::string> types{};   // in the order the clipboard lists them
  std::optional<std::string> text{};  // the plain-text string, whole; none when there is none
  bool operator==(const ClipboardContents&) const = default;
};

// ---- posted input ------------------------------------------------------------------------------

// Input is posted by device, as an input-faking library would: pointer moves, button presses and
// releases, keys, text and scroll lines. Everything posted through the seam is this program's own
// input, and stays recognisable as such to the input watch (WatchedEvent::own), however the
// back-end marks it.

// The pointer moved to a point; `drag`: with the left button held.
struct PointerMove {
  Point to{};
  bool drag = false;
  bool operator==(const PointerMove&) const = default;
};

// A mouse button pressed or released at a point (the pointer goes there first), as the
// `clicks`-th click of a run (0: not counted), with the modifiers held around it.
struct ButtonEvent {
  MouseButton button = MouseButton::Left;
  bool down = true;
  std::int64_t clicks = 0;
  Modifiers modifiers{};
  Point at{};
  bool operator==(const ButtonEvent&) const = default;
};

// A key pressed or released. The modifiers go down before the key and up after its press, so none
// stays held; its release carries the modifiers its press went down with.
struct KeyEvent {
  Key key = Key::Space;
  bool down = true;
  Modifiers modifiers{};
  bool operator==(const KeyEvent&) const = default;
};

// Lines of the vertical (positive: up) and horizontal (positive: left) wheels where the pointer
// is, with modifiers held around them; `at` is that point as the poster last put it.
struct ScrollEvent {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  Modifiers modifiers{};
  Point at{};
  bool operator==(const ScrollEvent&) const = default;
};

// ---- the input watch ---------------------------------------------------------------------------

enum class WatchedKind : std::uint8_t {
  KeyDown,
  KeyUp,
  ModifiersChanged,  // a modifier alone went down or up
  ButtonDown,
  ButtonUp,
  Move,
  Drag,  // a move with a button held
  Scroll,
  TapOff,  // the system switched the watch off for a moment (it switches itself back on)
};

// One event seen by the listen-only input watch.
struct WatchedEvent {
  WatchedKind kind = WatchedKind::Move;
  std::optional<Key> key{};             // key events: the key, when it is one computer use names
  std::optional<char32_t> character{};  // the first character a key produced, when any
  Point location{};                     // pointer events: global display points
  bool own = false;                     // this program posted it
  bool operator==(const WatchedEvent&) const = default;
};

// A listen-only tap on the login session's input; it never changes or swallows an event.
class InputTap {
 public:
  virtual ~InputTap() = default;
  // The next event, waiting at most `wait`; none when nothing came in that time.
  virtual std::optional<WatchedEvent> next(Millis wait) = 0;
};

// ---- screen capture ----------------------------------------------------------------------------

// The outcome of an asynchronous system step the caller waits for at most a given time: the
// answer (which may be empty, as a null answer) or no answer in time.
template <class T>
struct Awaited {
  bool answered = false;
  std::optional<T> value{};  // meaningful when answered; none: the system answered with nothing
};

struct ShareableApp {
  Pid pid = 0;
  std::string app_id{};  // empty when the app has no identifier
  std::string name{};
  bool operator==(const ShareableApp&) const = default;
};

struct ShareableWindow {
  std::uint32_t number = 0;
  Pid pid = 0;
  std::string app_id{};  // of the owning app; empty when it has none
  WindowKind kind = WindowKind::Normal;
  Rect frame{};
  bool operator==(const ShareableWindow&) const = default;
};

// What can be captured: the displays, the apps and the on-screen windows.
struct ShareableContent {
  std::vector<Display> displays{};
  std::vector<ShareableApp> apps{};
  std::vector<ShareableWindow> windows{};
};

// One capture: the display, the apps whose windows are drawn (every other window is left blank,
// this program's own among them), windows of those apps that are still left out, and the region
// of the display (points, relative to the display's origin; none: the whole display).
struct CaptureRequest {
  std::uint32_t display_id = 0;
  std::vector<ShareableApp> include_apps{};
  std::vector<std::uint32_t> except_windows{};
  std::optional<Rect> source_rect{};
  std::uint32_t width = 0;  // the size the caller will scale to, a hint for the back-end
  std::uint32_t height = 0;
  bool shows_cursor = true;
};

// An RGB image, 3 bytes per pixel, rows top to bottom without padding.
struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb{};

  Canvas() = default;
  Canvas(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgb(std::size_t{w} * h * 3, 0) {}
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return rgb.data() + (std::size_t{y} * width + x) * 3; }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return rgb.data() + (std::size_t{y} * width + x) * 3;
  }
  bool operator==(const Canvas&) const = default;
};

// ---- the seam ----------------------------------------------------------------------------------

// Every method may be called from any thread, at the same time as any other. None reports an
// error to its caller beyond what its answer says.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // This program's own process id.
  virtual Pid own_pid() const = 0;
  // The tables the action checks judge this desktop's chords, apps and toolkits by.
  virtual const profile::PlatformProfile& profile() const = 0;

  // Processes and apps, in the system's order.
  virtual std::vector<Process> processes() = 0;
  virtual std::optional<Process> process(Pid pid) = 0;
  // The process of the app in front; none when there is none.
  virtual std::optional<Pid> frontmost_pid() = 0;
  // Asks the app to come to the front, above other apps; the system's answer.
  virtual bool activate(Pid pid) = 0;
  // Whether a file-system item exists (the toolkit test looks inside app bundles).
  virtual bool path_exists(const std::string& path) = 0;

  // The on-screen windows, front to back, desktop elements left out. A window whose kind the
  // back-end can tell only by reading its app (a pop-up that calls itself a menu and may be a
  // tooltip) is what its word makes it, a menu, unless an earlier read told otherwise: listing
  // reads no app.
  // It waits for the connection it is made on as long as that is held.
  virtual std::vector<WindowRecord> windows() = 0;
  // The same list with those windows' apps read within `timeout` (a call's checks: see
  // CallDesktop); one not read in time stays what windows() makes it. Made now or not at all:
  // none when the connection it is made on was held past `timeout`.
  virtual std::optional<std::vector<WindowRecord>> settled_windows(Millis timeout) {
    (void)timeout;
    return windows();
  }
  // The list a verdict rests on, made within the time its caller has (a call's: CallDesktop);
  // none when it could not be made in that time, which no verdict may read as "no window there".
  virtual std::optional<std::vector<WindowRecord>> listing() { return windows(); }
  // Whether another program holds the keyboard or the pointer (an X grab): every event posted then
  // goes to it, whatever lies under the point or has the focus, as a menu drawn inside its window
  // (Swing's) takes them. False where nothing says so, and while the hold is this program's own
  // (a button it pressed and holds, a menu of its own).
  virtual bool foreign_grab() { return false; }
  // The active displays; the main display first.
  virtual std::vector<Display> displays() = 0;

  virtual Point pointer() = 0;
  // Whether the screen is locked; none when the desktop cannot tell, which the rules take as
  // locked.
  virtual std::optional<bool> screen_locked() = 0;
  virtual Permissions permissions() = 0;
  // Asks the system to prompt the user for a permission ("accessibility" or "screen_recording");
  // the outcome shows up in later permissions() answers.
  virtual void request_permission(std::string_view kind) = 0;

  // Accessibility reads: typed questions, each bounded by its time-out (an unresponsive process
  // costs at most that and answers Unanswered). The seam asks; it never sets anything. An element
  // given as an answer is never a null handle.
  //
  // Of the whole desktop: the app with the keyboard focus (its application element), the element
  // that has the focus, and the element at a point (hit testing).
  virtual Read<Element> focused_app(Millis timeout) = 0;
  virtual Read<Element> focused_element(Millis timeout) = 0;
  virtual Read<Element> element_at(float x, float y, Millis timeout) = 0;
  // The application element of a process, looked up within the time-out; one that could not be
  // found in time is a handle whose reads fail.
  virtual Element application(Pid pid, Millis timeout) = 0;
  Element application(Pid pid) { return application(pid, kAppReadTimeout); }
  // Of an element.
  virtual Read<Role> role(const Element& element, Millis timeout) = 0;
  virtual Read<Role> subrole(const Element& element, Millis timeout) = 0;
  virtual Read<std::string> text(const Element& element, TextKind kind, Millis timeout) = 0;
  virtual Read<TextRange> selected_range(const Element& element, Millis timeout) = 0;
  virtual Read<bool> selected(const Element& element, Millis timeout) = 0;
  virtual Read<std::vector<Element>> children(const Element& element, Millis timeout) = 0;
  virtual Read<Element> parent(const Element& element, Millis timeout) = 0;
  // The window the element is shown in.
  virtual Read<Element> window_of(const Element& element, Millis timeout) = 0;
  // Of a window: the button Return presses.
  virtual Read<Element> default_button(const Element& window, Millis timeout) = 0;
  // Of an app: its focused window, its menu bar, and whether it is built on a web engine.
  virtual Read<Element> focused_window(const Element& app, Millis timeout) = 0;
  virtual Read<Element> menu_bar(const Element& app, Millis timeout) = 0;
  // Whether the app shows a menu that no window of it says is one: a menu drawn inside its window
  // (GTK 3's popover), or one a web page shows inside its document (a `<select>` list, a menu the
  // page draws). Unsupported on a desktop whose menus are windows of their own.
  virtual Read<bool> document_menu(const Element& app, Millis timeout) {
    (void)app;
    (void)timeout;
    return std::unexpected(ReadFailure::Unsupported);
  }
  virtual Read<bool> web_engine(const Element& app, Millis timeout) = 0;
  // The process of an element; none when it cannot be told.
  virtual std::optional<Pid> element_pid(const Element& element) = 0;
  virtual bool same_element(const Element& a, const Element& b) = 0;

  // The clipboard.
  virtual std::int64_t clipboard_change_count() = 0;
  virtual ClipboardContents clipboard() = 0;
  // The owner-change counter of the primary selection, which a middle click pastes on X11; none
  // where the desktop has no primary selection.
  virtual std::optional<std::int64_t> primary_change_count() { return std::nullopt; }

  // Posting, by device; each answers false when the event could not be made or posted.
  virtual bool post_move(const PointerMove& move) = 0;
  virtual bool post_button(const ButtonEvent& event) = 0;
  virtual bool post_key(const KeyEvent& event) = 0;
  // Types a Unicode string (UTF-8) whatever the keyboard layout; no modifier is held for it.
  virtual bool post_text(std::string_view text) = 0;
  virtual bool post_scroll(const ScrollEvent& event) = 0;
  // A listen-only watch on the input; none when the system refuses one.
  virtual std::unique_ptr<InputTap> open_input_tap() = 0;

  // Screen capture. False when this system cannot capture at all.
  virtual bool capture_supported() = 0;
  virtual Awaited<ShareableContent> shareable_content(Millis timeout) = 0;
  // The region at the display's own pixel resolution; callers scale it to the size they need.
  virtual Awaited<Canvas> capture(const CaptureRequest& request, Millis timeout) = 0;
};

}  // namespace computer::platform
