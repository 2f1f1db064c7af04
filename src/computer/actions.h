// Actions of computer use: the one input action of a computer_act call parsed from its tool name
// and JSON arguments, key chords such as cmd+shift+t, the steps in which keys and text are sent,
// the characters chords spell on a US keyboard, the labels shown when the user is asked, and the
// record of what the program itself typed. Pure computation on values: nothing here touches the
// screen.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "computer/computer.h"
#include "computer/platform/desktop.h"
#include "computer/platform/keys.h"
#include "util/json.h"

namespace computer::actions {

// A point: screenshot pixels for the actions, display points once converted. Never rounded.
using Point = platform::Point;

// The session's display (display points) and its screenshot size (pixels, each at least 1).
struct ScreenGeometry {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::uint32_t shot_width = 1;
  std::uint32_t shot_height = 1;
};

// ---- key chords --------------------------------------------------------------------------------

using platform::Modifier;
using platform::Modifiers;

// A chord: a key with the modifiers held for it, or modifiers alone (no key).
struct KeyCombo {
  std::optional<platform::Key> key{};  // platform::Key: actions::Key is the key action
  Modifiers modifiers{};
  bool operator==(const KeyCombo&) const = default;
};

// The key names a chord may use ("return", "f5", "print", ...), as parse_combo knows them.
std::vector<std::string_view> key_names();
// One chord such as "cmd+shift+t", "T", "ctrl++" or "shift"; none when it is not a chord.
std::optional<KeyCombo> parse_combo(std::string_view text);
// Each white-space separated word parsed as a chord (none for a word that is not one).
std::vector<std::optional<KeyCombo>> split_combos(std::string_view text);
// 1 to 20 chords; none when a word is not a chord, when there are none or more than 20.
std::optional<std::vector<KeyCombo>> parse_key_sequence(std::string_view text);

inline constexpr std::size_t kMaxCombos = 20;

// ---- actions -----------------------------------------------------------------------------------

using Button = platform::MouseButton;
enum class ScrollDirection : std::uint8_t { Up, Down, Left, Right };

struct Screenshot {
  bool operator==(const Screenshot&) const = default;
};
struct CursorPosition {
  bool operator==(const CursorPosition&) const = default;
};
struct Wait {
  std::uint64_t ms = 0;  // 0..10000
  bool operator==(const Wait&) const = default;
};
struct Zoom {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // two valid points, at least 8 pixels apart each way
  bool operator==(const Zoom&) const = default;
};
struct MouseMove {
  Point point;
  bool operator==(const MouseMove&) const = default;
};
struct Click {
  std::optional<Point> point;  // none: where the pointer is
  Button button = Button::Left;
  std::uint8_t count = 1;  // 1..3
  Modifiers modifiers{};
  bool operator==(const Click&) const = default;
};
struct LeftMouseDown {
  std::optional<Point> point;
  bool operator==(const LeftMouseDown&) const = default;
};
struct LeftMouseUp {
  std::optional<Point> point;
  bool operator==(const LeftMouseUp&) const = default;
};
struct LeftClickDrag {
  Point start;
  Point end;
  bool operator==(const LeftClickDrag&) const = default;
};
struct Scroll {
  std::optional<Point> point;
  ScrollDirection direction = ScrollDirection::Down;
  std::uint8_t amount = 3;  // 1..30
  Modifiers modifiers{};
  bool operator==(const Scroll&) const = default;
};
struct Type {
  std::string text;
  bool operator==(const Type&) const = default;
};
struct Key {
  std::vector<KeyCombo> combos;  // 1..20
  std::string text;              // the chord text as given
  bool operator==(const Key&) const = default;
};
struct HoldKey {
  std::vector<KeyCombo> combos;
  std::string text;
  std::uint64_t ms = 0;  // 0..5000
  bool operator==(const HoldKey&) const = default;
};

// The variant index is the action's number in the tables of the checks and the log.
using ComputerAction = std::variant<Screenshot, CursorPosition, Wait, Zoom, MouseMove, Click, LeftMouseDown,
                                    LeftMouseUp, LeftClickDrag, Scroll, Type, Key, HoldKey>;

inline constexpr std::uint64_t kMaxWaitMs = 10000;
inline constexpr std::uint64_t kMaxHoldMs = 5000;
inline constexpr std::size_t kMaxTypeChars = 2000;
inline constexpr double kMinZoomPixels = 8;

// mouse_move and everything after it: they change something on the screen.
bool is_acting(const ComputerAction& action);
// type, key and hold_key: they send keys or text to wherever the keyboard focus is.
bool is_key_action(const ComputerAction& action);
// The level an action starts from in the checks: 1 for presses, drags, typing and keys.
int base_level(const ComputerAction& action);
// "app", "click", "drag", "scroll", "type" or "key".
std::string_view log_kind(const ComputerAction& action);

// Parses one action from the call's tool name and arguments text for a screenshot of the given
// size. The error is the sentence answered to the page.
std::expected<ComputerAction, std::string> parse_action(std::string_view tool, std::string_view args,
                                                        std::uint32_t shot_width, std::uint32_t shot_height);

// A coordinate argument: none when absent or null; otherwise a point inside the screenshot.
std::expected<std::optional<Point>, std::string> parse_point(const jsonx::Json* value, std::uint32_t shot_width,
                                                             std::uint32_t shot_height);
// [a, b], so that parse_point can read one corner of a zoom region.
jsonx::Json region_point(const jsonx::Json& a, const jsonx::Json& b);
// The modifiers held during a click or scroll, from its optional "text" argument.
std::expected<Modifiers, std::string> parse_click_modifiers(const jsonx::Json* value);

// Unicode scalar values.
std::size_t char_count(std::string_view text);
// A character below U+0020 other than Tab, LF and CR, or one of U+007F..U+009F.
bool has_control_chars(std::string_view text);

// Milliseconds from a duration in seconds: 0 unless finite and above 0, at most `cap`.
std::uint64_t duration_ms(double seconds, std::uint64_t cap);

// ---- points ------------------------------------------------------------------------------------

std::vector<Point> screen_points(const std::vector<Point>& points, const ScreenGeometry& geometry);
// The action's own points in screenshot pixels (a drag's start, then its end).
std::vector<Point> action_points(const ComputerAction& action);
// A click, press, release or scroll without a point acts where the pointer is.
bool checks_pointer(const ComputerAction& action);
// The display point where the action acts; `pointer_location` is asked only for an action that
// acts where the pointer is.
std::optional<Point> action_point(const ComputerAction& action, const ScreenGeometry& geometry,
                                  const std::function<Point()>& pointer_location);
// A key or hold_key chord the profile copies or cuts with.
bool is_copy_shortcut(const profile::PlatformProfile& prof, const ComputerAction& action);

// ---- steps and characters ----------------------------------------------------------------------

inline constexpr std::size_t kMaxStepUnits = 16;  // UTF-16 code units of one text step

struct ActionStep {
  enum class Kind : std::uint8_t { Key, Text };
  Kind kind = Kind::Key;
  KeyCombo combo;    // Kind::Key
  std::string text;  // Kind::Text
  bool operator==(const ActionStep&) const = default;

  static ActionStep key(KeyCombo combo) { return ActionStep{Kind::Key, combo, {}}; }
  static ActionStep of_text(std::string text) { return ActionStep{Kind::Text, {}, std::move(text)}; }
};

// The steps of a type, key or hold_key action; empty for the others.
std::vector<ActionStep> describe_keys(const ComputerAction& action);

// Removes the character typed before it; not a Unicode character.
inline constexpr char32_t kEraseMark = 0x110000;

// The character a chord types on a US keyboard; none without a key, with super, ctrl or alt, or
// for a key outside the table. Shifted symbols give U+0001.
std::optional<char32_t> char_of_key(const KeyCombo& combo);
// What a chord adds to the typed record: none for navigation keys, kEraseMark for backspace,
// Tab (a word separator) for every chord that types nothing.
std::optional<char32_t> char_of_combo(const KeyCombo& combo);
std::vector<char32_t> chars_of_keys(const std::vector<KeyCombo>& combos);
std::vector<char32_t> chars_of_text(std::string_view text);
std::vector<char32_t> chars_of_input(const ActionStep& step);
std::string apply_chars(std::string_view text, const std::vector<char32_t>& chars);

inline constexpr std::size_t kOwnTextChars = 48;

// Adds what one posted step produced to own_text, keeping its last 48 characters. The caller
// holds the typed-text lock.
void record_typed(const ActionStep& step, TypedText& typed);

// ---- labels ------------------------------------------------------------------------------------

// "⌃⇧⇥" for ctrl+shift+tab: modifier symbols (⌃ ctrl, ⌥ alt, ⇧ shift, ⌘ super), then the key as
// the word names it.
std::string combo_label(const KeyCombo& combo, std::string_view word);
// One label per chord of the chord text.
std::vector<std::string> combo_labels(const std::vector<KeyCombo>& combos, std::string_view text);

}  // namespace computer::actions
