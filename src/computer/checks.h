// The action checks of computer use: before an action is carried out they decide, from live reads
// of the screen, whether it runs now, needs the user's approval first, needs an app added, is
// never done, or is refused; and before each step of a type, key or hold_key action they look
// again, because the focus or the front app may change while keys go out. Whatever cannot be
// read or identified is refused or raised to consequential. The first failing check wins. The
// checks post nothing; they read, decide, and (through the typed-word test) commit the word the
// user was typing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "computer/actions.h"
#include "computer/computer.h"
#include "computer/messages.h"
#include "computer/ops/ops.h"
#include "computer/profile.h"

namespace computer::actions {

// ---- levels and classes ------------------------------------------------------------------------

// How consequential an action is: 0 look, 1 act, 2 consequential; 3 is "never".
using Level = std::uint8_t;
inline constexpr Level kLook = 0;
inline constexpr Level kAct = 1;
inline constexpr Level kConsequential = 2;
inline constexpr Level kNeverLevel = 3;

// The server's class of a call: a level, or this when absent or not one of the four words.
inline constexpr std::uint8_t kServerClassUnknown = 255;
// "look" 0, "act" 1, "consequential" 2, "never" 3 (exact words); anything else unknown.
std::uint8_t server_class_of(std::optional<std::string_view> word);
// "look", "act", "consequential", or "never" for 3 and above.
std::string_view level_word(Level level);

// ---- what the checks are handed and what they answer -------------------------------------------

// Built by the executor once per call.
struct ActionContext {
  std::vector<RunningApp> apps;       // the session's apps, in order
  std::vector<std::string> declined;  // ids the user declined in this session
  ScreenGeometry display;
  std::int64_t clipboard_count = 0;  // the session's recorded clipboard change count
  std::optional<std::int64_t> primary_count{};  // and its primary selection's, where there is one
  std::uint8_t server_class = kServerClassUnknown;
  bool paused = false;    // the watch's paused or stop flag when the call began
  bool approved = false;  // the call carried an approval the executor accepted
  bool ask = false;       // every acting action needs approval
  // This program holds the left button down (InputPoster::left_button_held): a move is then a
  // drag and is judged as one.
  bool left_button_held = false;
};

struct Refusal {
  std::string message;
  std::optional<RunningApp> app;
  std::string code;
  Level action_class = kAct;
  // The refusal rests on something that could not be read (whether a menu is open, where the keys
  // would go), not on what was read: once the call's time for reads has run out, the executor
  // answers that the app was too slow instead.
  bool rests_on_unknown = false;
  bool operator==(const Refusal&) const = default;
};

// Something the program never does.
struct Never {
  std::string message;
  std::optional<RunningApp> app;
  std::string code;
  bool operator==(const Never&) const = default;
};

struct Run {
  std::optional<RunningApp> app;
  Level level = kLook;
  bool operator==(const Run&) const = default;
};

struct NeedsApproval {
  std::optional<RunningApp> app;
  Level level = kAct;
  bool operator==(const NeedsApproval&) const = default;
};

// The app in front is not one of the session's and was not declined: the user may add it.
struct NeedsApp {
  RunningApp app;
  bool operator==(const NeedsApp&) const = default;
};

using CheckOutcome = std::variant<Run, Refusal, Never, NeedsApproval, NeedsApp>;

// The answer of the step checks: go on, or stop with a refusal or a never.
struct GoOn {
  bool operator==(const GoOn&) const = default;
};
using StepOutcome = std::variant<GoOn, Refusal, Never>;

Refusal refuse(std::string code, std::string message, Level action_class, std::optional<RunningApp> app);
Never never_with(std::string code, std::string message, std::optional<RunningApp> app);

// ---- the checks --------------------------------------------------------------------------------

// The typed record as the checks reach it. A session's record is shared with the input watch, so
// it is locked only around the secret tests, which read nothing of the screen: a check may wait on
// a slow app for seconds, and meanwhile the watch must record the user's keys and pause the
// session. A record no other thread reaches (a test's) is used as it is.
class TypedAccess {
 public:
  TypedAccess(TypedText& unshared) : plain_(&unshared) {}
  TypedAccess(Guarded<TypedText>& shared) : shared_(&shared) {}
  template <class F>
  decltype(auto) with(F&& work) const {
    if (!shared_) return work(*plain_);
    auto lk = shared_->lock();
    return work(*lk);
  }

 private:
  TypedText* plain_ = nullptr;
  Guarded<TypedText>* shared_ = nullptr;
};

// Whether the action may run now.
CheckOutcome check_action(ops::ComputerPlatform& platform, const ComputerAction& action, const ActionContext& context,
                          TypedAccess typed);

// Before each step of a type, key or hold_key action (`index` from 0, `last_index` the last).
StepOutcome key_step_checks(ops::ComputerPlatform& platform, const ActionStep& step, std::size_t index,
                            std::size_t last_index, const ActionContext& context, TypedAccess typed);
// The same with the watch's typed record.
StepOutcome check_key_step(ops::ComputerPlatform& platform, const ActionStep& step, std::size_t index,
                           std::size_t last_index, const ActionContext& context, InputWatch& watch);

// The paste test for one paste chord; none: go on. `app` is the app refusals carry.
std::optional<std::variant<Refusal, Never>> check_paste(ops::ComputerPlatform& platform, std::int64_t clipboard_count,
                                                        const ops::FocusInfo& focus, TypedAccess typed,
                                                        const std::optional<RunningApp>& app);

// ---- pieces of the checks ----------------------------------------------------------------------

// An id of a session app, or the open/save panel service while a panel shows for a session app.
bool is_allowed_app(ops::ComputerPlatform& platform, std::string_view id, const std::vector<RunningApp>& apps);
// The session app whose id is the front app's; none without a front app or when it is not one.
std::optional<RunningApp> session_app_in_front(const std::optional<RunningApp>& front,
                                               const std::vector<RunningApp>& apps);

// A menu window is up, a menu bar item is selected, or the focus is on a menu; unknown when the
// menu bar or the focus's roles could not be read (an app that offers no accessibility at all has
// neither to read), which counts as open for every action that acts.
ops::MenuState menu_state(ops::ComputerPlatform& platform);
bool menu_is_open(ops::ComputerPlatform& platform);
// The X server lists a menu window of the app in front, or another program holds the keyboard or
// the pointer (a menu drawn inside its window). While an app's menu is open its client holds the
// keyboard, so keys go to the menu whatever element the app calls focused; no app's accessibility
// is asked, so none can hide it.
bool front_app_menu_is_up(ops::ComputerPlatform& platform);

// Where the keys would go, refused when that cannot be told or is not an allowed app. Refusals
// carry `app` and class act.
std::expected<ops::FocusInfo, Refusal> check_keyboard_focus(ops::ComputerPlatform& platform,
                                                            const std::vector<RunningApp>& apps,
                                                            const std::optional<RunningApp>& app);

// True when a point of the drag path between the ends (k/12 for k = 1..11, display points) lies on
// a menu bar or a menu. The ends themselves are checked as action points.
bool drag_crosses_menu(Point start, Point end, ops::ComputerPlatform& platform);

// The focused element's role or subrole is one of the list.
bool role_in(const ops::FocusInfo& focus, std::span<const platform::Role> roles);
bool role_in(const ops::FocusRoles& focus, std::span<const platform::Role> roles);

// ---- chords ------------------------------------------------------------------------------------

// The chord reaches outside the allowed apps, by the desktop's profile.
bool is_system_shortcut(const profile::PlatformProfile& prof, const KeyCombo& combo);
// 3 when a chord is a system shortcut, else 2 when one is consequential (quits, saves, deletes or
// sends), else 1.
Level shortcut_level(const profile::PlatformProfile& prof, const std::vector<KeyCombo>& combos);
// Tab, Escape or an arrow, with no modifier but shift.
bool is_focus_key(const KeyCombo& combo);
bool key_opens_menu(const KeyCombo& combo, const ops::FocusInfo& focus);
bool inserts_text(const profile::PlatformProfile& prof, const KeyCombo& combo);
// A chord the profile pastes with (fn aside).
bool is_paste_key(const profile::PlatformProfile& prof, const KeyCombo& combo);
bool keys_reach_text(const profile::PlatformProfile& prof, const std::vector<KeyCombo>& combos,
                     const ops::FocusInfo& focus, bool is_key);
bool return_inserts_newline(const ops::FocusInfo& focus, const std::optional<RunningApp>& app);
// The message of the rule a sequence of steps breaks (a key that moves on before the last step).
std::optional<std::string> sequence_rules(const std::vector<ActionStep>& steps, const ops::FocusInfo& focus,
                                          const std::optional<RunningApp>& app);
std::optional<Never> macro_check(const KeyCombo& combo, const ops::FocusInfo& focus);
Level send_level(const KeyCombo& combo, const ops::FocusInfo& focus, const std::optional<RunningApp>& app);

// ---- secrets in keys ---------------------------------------------------------------------------

// What the focused field would hold after the characters spells a card number, an IBAN or a word
// the user typed.
bool keys_spell_secret(const ops::FocusInfo& focus, const std::vector<char32_t>& chars, TypedText& typed);
// What the program itself typed lately, followed by the characters, spells a secret.
bool keys_spell_typed(TypedText& typed, const std::vector<char32_t>& chars);

// ---- lists -------------------------------------------------------------------------------------

using platform::Role;
inline constexpr std::array<Role, 7> kMenuRoles = {Role::MenuBar,    Role::MenuBarItem, Role::Menu,      Role::MenuItem,
                                                   Role::MenuButton, Role::PopUpButton, Role::StatusItem};
inline constexpr std::array<Role, 4> kMenuOpenRoles = {Role::MenuBar, Role::MenuBarItem, Role::Menu, Role::MenuItem};
inline constexpr std::array<Role, 2> kPopUpRoles = {Role::PopUpButton, Role::MenuButton};
// Without a label, a press on one of these is consequential: nothing tells what it does (an image
// or an item of a list, tree or table may stand for a button). With one, its label tells.
inline constexpr std::array<Role, 3> kUnlabelledAskRoles = {Role::Image, Role::Button, Role::Row};
// A press into one of these is judged by what lies under it; no role at all counts as one.
inline constexpr std::array<Role, 8> kContainerRoles = {Role::Absent,  Role::Window,     Role::Group,
                                                        Role::WebArea, Role::ScrollArea, Role::SplitGroup,
                                                        Role::Unknown, Role::Application};

using profile::AppList;
// The id is on the list: as an app id, by its program file name, or by its package name.
bool app_in_list(AppList list, std::string_view id);

// Words on a button that make pressing it consequential, and words that name macros.
std::span<const std::string_view> consequential_phrases();
std::span<const std::string_view> macro_phrases();
bool has_consequential_phrase(std::string_view text);
bool has_macro_phrase(std::string_view text);

// The sentences several checks answer are in computer/messages.h.
using msg::kMenuUnknownMessage;
using msg::kMenusMessage;
using msg::kNotTextMessage;
using msg::kOpenMenuMessage;
using msg::kOutsideMessage;

// ---- re-activation after an approval -----------------------------------------------------------

// The app to bring to the front again before an approved action runs: the approved snapshot's
// front app, only while it is still one of the session's apps and not blocked (apps can be taken
// out of a session, or blocked, between the question and the answer). None: activate nothing.
std::optional<RunningApp> app_to_reactivate(const std::optional<std::string>& approved_front_app,
                                            const std::vector<RunningApp>& apps);

}  // namespace computer::actions
