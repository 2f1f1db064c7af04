// Input posting of computer use: one checked action turned into desktop events (pointer moves,
// clicks, presses and releases, drags, scroll lines, key chords and typed text), with the fixed
// pauses between them taken on the clock seam. Every event carries this program's own tag so the
// input watch can tell it from the user's. Before every press the target under the point is
// looked at again, since the screen may have changed after the checks ran.
//
// The poster remembers every button and key this program holds down, so none stays held: a
// refused or stopped release cancels the drag (Escape, back to the press point, release there),
// and the end of a session releases whatever is still down. How the executor uses it:
//   - one InputPoster for the desktop, kept for the life of the process (what it holds outlives
//     a single call);
//   - ActionContext::left_button_held = poster.left_button_held() when the context is built;
//   - actions::release_after_refusal(poster, action) when the checks refuse an action or answer
//     never;
//   - poster.release_all() when a session ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/actions.h"
#include "computer/computer.h"
#include "computer/ops/ops.h"
#include "computer/platform/clock.h"
#include "computer/platform/desktop.h"

namespace computer::ops {

// The fixed pauses, in milliseconds.
namespace pause {
inline constexpr std::int64_t kAfterMove = 30;  // after the first move of a click or drag
inline constexpr std::int64_t kPressToRelease = 20;
inline constexpr std::int64_t kAfterClick = 40;
inline constexpr std::int64_t kDragStep = 16;  // before each of the drag's steps
inline constexpr std::int64_t kBeforeDragEnd = 30;
inline constexpr std::int64_t kAfterScrollMove = 20;
inline constexpr std::int64_t kAfterScrollLine = 15;
inline constexpr std::int64_t kMinKeyHold = 15;
inline constexpr std::int64_t kAfterKey = 25;
inline constexpr std::int64_t kAfterChunk = 12;
}  // namespace pause

inline constexpr int kDragSteps = 12;
inline constexpr std::int64_t kInputTag = platform::kOwnInputTag;

// What a pointer action came to.
struct PointerOutcome {
  enum class Kind { Text, Done, Stopped, Failed };
  Kind kind = Kind::Done;
  std::string text{};  // Text: the answer of cursor_position
  bool operator==(const PointerOutcome&) const = default;
};

// What the pre-press check needs of the session: its watch (for the paused flag; none: never
// paused), its apps (for the allowed-app test) and when the call's time is up (on the poster's
// clock; none: no limit).
struct PointerContext {
  const InputWatch* watch = nullptr;
  std::vector<RunningApp> apps{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// Posts this program's input through the desktop seam and keeps track of what it holds down.
// One per desktop; safe to use from several threads.
class InputPoster {
 public:
  InputPoster(ComputerPlatform& platform, platform::Clock& clock) : platform_(platform), clock_(clock) {}
  InputPoster(const InputPoster&) = delete;
  InputPoster& operator=(const InputPoster&) = delete;

  ComputerPlatform& platform() const { return platform_; }
  platform::Desktop& desktop() const { return platform_.desktop(); }
  platform::Clock& clock() const { return clock_; }

  // Posts one event with the tag; false when it could not be posted. Presses and releases that
  // went out change what is held.
  bool post_event(platform::InputEvent event);
  // A mouse event: type, button (0 left, 1 right, 2 middle), click state (0: not set), modifiers.
  bool post_mouse(std::uint32_t type, std::uint32_t button, std::int64_t click_state, std::uint8_t modifiers, double x,
                  double y);
  bool post_key(std::uint16_t key_code, bool down, std::uint8_t modifiers);
  // One line of the vertical and horizontal wheels at the point.
  bool post_scroll(std::int32_t vertical, std::int32_t horizontal, std::uint8_t modifiers, double x, double y);

  // The left button is down by this program's press, and where it was pressed.
  bool left_button_held() const;
  std::optional<platform::Point> left_press_point() const;
  // Buttons (0 left, 1 right, 2 middle) and key codes this program holds down now.
  std::vector<std::uint32_t> held_buttons() const;
  std::vector<std::uint16_t> held_keys() const;

  // Cancels a drag this program holds: Escape held 15 ms, a move back to the press point, the
  // release there. False when nothing was held or a post failed.
  bool cancel_drag();
  // Releases everything this program still holds: a held left button through the drag's cancel,
  // other buttons where they were pressed, keys with the modifiers they went down with. For the
  // end of a session. True when nothing is left held.
  bool release_all();

 private:
  struct HeldKey {
    std::uint8_t modifiers = 0;
  };
  void note_posted(const platform::InputEvent& event);

  ComputerPlatform& platform_;
  platform::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, platform::Point> buttons_;  // button -> press point
  std::map<std::uint16_t, HeldKey> keys_;
  bool text_down_ = false;  // a text key-down went out without its key-up
};

// Holds one key down for its lifetime unless released earlier; the release goes out with the
// modifiers the press went down with, whatever happens in between.
class KeyHold {
 public:
  KeyHold(InputPoster& poster, std::uint16_t key_code, std::uint8_t modifiers);
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  ~KeyHold();
  bool pressed() const { return pressed_; }
  // Posts the key up; true when it went out (or nothing was pressed).
  bool release();

 private:
  InputPoster& poster_;
  std::uint16_t key_ = 0;
  std::uint8_t modifiers_ = 0;
  bool pressed_ = false;
  bool released_ = false;
};

// The pre-press check: false when the session is paused, a menu is open, the point is not on a
// window of an allowed app, or the call's time is up. The flag and the time are looked at again
// after the reads, which may have waited on a slow app.
bool press_allowed(InputPoster& poster, const PointerContext& context, platform::Point at);

// cursor_position, wait, mouse_move, the clicks, left_mouse_down, left_mouse_up, left_click_drag
// and scroll. Other actions post nothing and answer Done.
PointerOutcome post_pointer_action(InputPoster& poster, const actions::ComputerAction& action,
                                   const actions::ScreenGeometry& geometry, const PointerContext& context);

// A chord held for max(ms, 15) milliseconds, then 25 ms. A chord without a key posts nothing.
bool hold_key(InputPoster& poster, const actions::KeyCombo& combo, std::uint64_t ms);

// One chunk of text as a key-down and a key-up carrying the whole text, then 12 ms.
bool type_chunk(InputPoster& poster, std::string_view text);

}  // namespace computer::ops

namespace computer::actions {

// After each posted key or text step: hands it to the typed-text record under its lock.
void note_typed(Guarded<TypedText>& typed, const ActionStep& step);

enum class DragStep { Posted, NotPosted, Stopped };
// One press or release of the left button at a display point, after the pre-press check.
DragStep drag_step(ops::InputPoster& poster, bool press, const ops::PointerContext& context, double x, double y);

// What the executor does when the checks refuse a left_mouse_up or answer never: a left button
// this program holds is released through the drag's cancel, so it never stays down. Any other
// action posts nothing. True when something was released.
bool release_after_refusal(ops::InputPoster& poster, const ComputerAction& action);

}  // namespace computer::actions
