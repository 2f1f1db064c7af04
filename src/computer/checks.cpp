#include "computer/checks.h"

#include <algorithm>
#include <utility>

#include "computer/blocked.h"
#include "computer/profile.h"
#include "computer/secrets.h"
#include "computer/program_ids.h"
#include "util/text.h"

namespace computer::actions {

namespace {

using ops::FocusInfo;
using ops::PointTarget;

constexpr Role kSecureRole = ops::kSecureRole;

bool id_in(const profile::PlatformProfile& prof, std::string_view id, AppList list) {
  if (list == AppList::FileManager && profile::is_file_manager(prof, id)) return true;
  return app_in_list(list, id);
}
// A chat app or a file manager makes a press more consequential: the app is one when its id or
// what its window claims says so, the stricter word.
bool is_id_of(const profile::PlatformProfile& prof, const std::optional<RunningApp>& app, AppList list) {
  if (!app) return false;
  return id_in(prof, app->id, list) || (!app->claimed_id.empty() && id_in(prof, app->claimed_id, list));
}

// No modifier but shift and fn.
bool is_plain(const KeyCombo& c) { return c.modifiers.without(Modifier::Shift | Modifier::Fn).empty(); }
// No modifier but fn.
bool is_bare(const KeyCombo& c) { return c.modifiers.without(Modifier::Fn).empty(); }
bool has_key(const KeyCombo& c, platform::Key key) { return c.key == key; }
bool is_plain_return(const KeyCombo& c) {
  return (has_key(c, platform::Key::Return) || has_key(c, platform::Key::KeypadEnter)) && is_plain(c);
}
bool is_bare_space(const KeyCombo& c) { return has_key(c, platform::Key::Space) && is_bare(c); }
bool is_arrow(const KeyCombo& c) {
  return has_key(c, platform::Key::Left) || has_key(c, platform::Key::Right) || has_key(c, platform::Key::Up) ||
         has_key(c, platform::Key::Down);
}
bool is_bare_escape(const KeyCombo& c) { return has_key(c, platform::Key::Escape) && is_bare(c); }
// Escape closes a menu and the arrows move within it; every other key chooses in it (Space,
// Return, an item's letter) or reaches past it.
bool only_moves_in_menu(const KeyCombo& c) { return is_bare_escape(c) || (is_arrow(c) && is_bare(c)); }
bool moves_on_key(const KeyCombo& c) { return has_key(c, platform::Key::Tab) || has_key(c, platform::Key::Escape); }

bool is_secure(const FocusInfo& f) { return f.role == kSecureRole || f.subrole == kSecureRole; }

const KeyCombo kReturnChord{platform::Key::Return, {}};

std::vector<KeyCombo> combos_of(const ComputerAction& action) {
  if (const auto* k = std::get_if<Key>(&action)) return k->combos;
  if (const auto* h = std::get_if<HoldKey>(&action)) return h->combos;
  return {};
}

bool every_chord_is_escape(const ComputerAction& action) {
  if (!std::holds_alternative<Key>(action)) return false;
  const auto& combos = std::get<Key>(action).combos;
  return !combos.empty() && std::all_of(combos.begin(), combos.end(), is_bare_escape);
}

bool has_digit(const std::vector<char32_t>& chars) {
  return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
}

// Drops the last character (a whole UTF-8 sequence).
void erase_last(std::string& s) {
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((b & 0xC0) != 0x80) break;
  }
}

// Wipes the texts it holds when it goes, for candidates that may spell a secret.
struct Candidates {
  std::vector<std::string> texts;
  Candidates() = default;
  Candidates(const Candidates&) = delete;
  Candidates& operator=(const Candidates&) = delete;
  ~Candidates() {
    for (auto& t : texts) wipe_text(t);
  }
};

std::string with_name(std::string_view head, std::string_view name, std::string_view tail) {
  std::string out(head);
  out += name;
  out += tail;
  return out;
}

Refusal menus_refusal(const std::optional<RunningApp>& app) {
  return refuse("no_menus", std::string(kMenusMessage), kAct, app);
}

// The refusal of an action while a menu is open, or may be.
Refusal open_menu_refusal(ops::MenuState state, Level level, const std::optional<RunningApp>& app) {
  Refusal r = refuse("no_menus", std::string(state == ops::MenuState::Open ? kOpenMenuMessage : kMenuUnknownMessage),
                     level, app);
  r.rests_on_unknown = state != ops::MenuState::Open;
  return r;
}

// What the open-menu test found. `focus_unknown`: where the focus is could not be told at all, so
// its roles tell nothing of a menu either way; keys and text then have no known target, and the
// focus check refuses them for that (the menu state stays what the rest told).
struct MenuRead {
  ops::MenuState state = ops::MenuState::Closed;
  bool focus_unknown = false;

  // The state with a focus that could not be told taken as one that may be on a menu (what every
  // action the focus check does not judge goes by).
  ops::MenuState with_focus() const { return focus_unknown ? ops::MenuState::Unknown : state; }
};

MenuRead read_menu(ops::ComputerPlatform& p) {
  const ops::MenuState state = p.menu_state();
  if (state == ops::MenuState::Open) return {state};
  // A menu drawn in a window that does not say it is one, or only in the accessibility tree, is
  // told by the focus alone: roles of the focused element that did not come may be a menu's. (An
  // app that offers no accessibility at all answers no roles, and none is missing.)
  const auto focus = p.focused_roles();
  if (!focus) {
    if (focus.error() == ops::FocusGap::Roles) return {ops::MenuState::Unknown};
    return {state, true};
  }
  if (role_in(*focus, kMenuOpenRoles)) return {ops::MenuState::Open};
  return {state};
}

// Where the keys would go (check_keyboard_focus). Escape alone, when that cannot be read from the
// app but the X server says the app in front has a menu open, goes to the menu, which holds the
// keyboard and which Escape closes: it is judged as keys into a focus that shows nothing, as Escape
// inserts no text and presses nothing. Without a menu known open, keys are never sent to a target
// that cannot be told.
std::expected<FocusInfo, Refusal> focus_of_keys(ops::ComputerPlatform& p, const ActionContext& ctx,
                                                const std::optional<RunningApp>& app, std::span<const KeyCombo> chords,
                                                bool is_key) {
  auto focus = check_keyboard_focus(p, ctx.apps, app);
  if (!focus && is_key && focus.error().code == "no_focus" && !chords.empty() &&
      std::all_of(chords.begin(), chords.end(), is_bare_escape) && front_app_menu_is_up(p))
    return FocusInfo{};
  return focus;
}

// The keyboard focus is on a menu bar, a menu or one of their items: keys there choose in the
// menu. The open-menu test may have missed it (its read came late, or the menu opened since).
bool focus_in_menu(const FocusInfo& focus) { return role_in(focus, kMenuOpenRoles); }

template <class T>
CheckOutcome as_outcome(T&& v) {
  return CheckOutcome(std::forward<T>(v));
}

struct PointJudgement {
  std::optional<CheckOutcome> verdict;
  Level level = kLook;
};

// The level of pressing on the element at a point.
PointJudgement element_level(ops::ComputerPlatform& p, Point at, const std::vector<RunningApp>& apps,
                             const std::optional<RunningApp>& s, bool opens_or_drags) {
  const auto element = p.element_at_point(at.x, at.y);
  if (!element) return {std::nullopt, kConsequential};
  const auto is_menu_role = [](Role r) {
    return std::find(kMenuRoles.begin(), kMenuRoles.end(), r) != kMenuRoles.end();
  };
  if (is_menu_role(element->role) || is_menu_role(element->subrole)) return {as_outcome(menus_refusal(s)), kAct};
  if (element->app && !is_allowed_app(p, element->app->id, apps))
    return {as_outcome(refuse("outside", std::string(kOutsideMessage), kAct, s)), kAct};
  if (element->label && has_macro_phrase(*element->label))
    return {as_outcome(never_with("runs_code",
                                  "That would open or run a macro or a script. You need to do this part yourself.", s)),
            kAct};
  Level level = kAct;
  if (std::find(kContainerRoles.begin(), kContainerRoles.end(), element->role) != kContainerRoles.end()) {
    level = kConsequential;
  } else if (element->label) {
    level = has_consequential_phrase(*element->label) ? kConsequential : kAct;
  } else if (std::find(kUnlabelledAskRoles.begin(), kUnlabelledAskRoles.end(), element->role) !=
             kUnlabelledAskRoles.end()) {
    level = kConsequential;
  } else {
    level = is_id_of(p.desktop().profile(), s, AppList::Messaging) ? kConsequential : kAct;
  }
  if (opens_or_drags && is_id_of(p.desktop().profile(), s, AppList::FileManager)) level = kConsequential;
  return {std::nullopt, level};
}

PointJudgement judge_point(ops::ComputerPlatform& p, const ComputerAction& action, Point at, const ActionContext& ctx,
                           const std::optional<RunningApp>& s, bool move_is_drag) {
  const bool presses = std::holds_alternative<Click>(action) || std::holds_alternative<LeftMouseDown>(action) ||
                       std::holds_alternative<LeftMouseUp>(action) || std::holds_alternative<LeftClickDrag>(action) ||
                       move_is_drag;
  const Level point_class = presses ? kAct : kLook;
  const PointTarget target = p.target_at(at.x, at.y);
  switch (target.kind) {
    case PointTarget::Kind::MenuBar:
    case PointTarget::Kind::Menu: return {as_outcome(menus_refusal(s)), kAct};
    // No window list could be made in the call's time: a menu may lie there, or anything else.
    case PointTarget::Kind::Unknown:
      return {as_outcome(open_menu_refusal(ops::MenuState::Unknown, point_class, s)), kAct};
    case PointTarget::Kind::Own:
    case PointTarget::Kind::Nothing:
      return {as_outcome(refuse("outside", std::string(kOutsideMessage), point_class, s)), kAct};
    case PointTarget::Kind::App: break;
  }
  if (!target.app) return {as_outcome(refuse("outside", std::string(kOutsideMessage), point_class, s)), kAct};
  const RunningApp& a = *target.app;
  if (!is_allowed_app(p, a.id, ctx.apps)) {
    if (blocked::is_blocked(a.id, a.name))
      return {
          as_outcome(refuse("blocked_app",
                            with_name("That point is on ", a.name, ", which Talvenmir never uses. Nothing was done."),
                            point_class, s)),
          kAct};
    return {as_outcome(refuse("outside", std::string(kOutsideMessage), point_class, s)), kAct};
  }
  const bool file_manager = is_id_of(p.desktop().profile(), s, AppList::FileManager);
  if (std::holds_alternative<MouseMove>(action)) {
    if (!move_is_drag) return {std::nullopt, kLook};
    // A move while this program holds the left button drags whatever it pressed.
    return element_level(p, at, ctx.apps, s, true);
  }
  if (std::holds_alternative<Scroll>(action)) return {std::nullopt, kLook};
  if (std::holds_alternative<LeftMouseUp>(action)) {
    // A release in the file manager drops what was pressed: a move or a copy.
    return {std::nullopt, file_manager ? kConsequential : kAct};
  }
  if (const auto* c = std::get_if<Click>(&action)) {
    if (c->button == Button::Right || c->modifiers.has(Modifier::Ctrl)) return {as_outcome(menus_refusal(s)), kAct};
    if (c->button == Button::Middle) {
      if (p.desktop().profile().middle_click_pastes) {
        // A middle click pastes the primary selection where it lands, and apps take it wherever
        // they like (a terminal anywhere in its window, a browser opens it as an address): once
        // another program has set it since this task last did, or when it cannot be told, the
        // click is refused whatever is under it. Into text it is judged as a paste even then.
        const auto primary = p.desktop().primary_change_count();
        const auto element = (!primary || primary != ctx.primary_count) ? std::nullopt : p.element_at_point(at.x, at.y);
        const auto takes_text = [](const ops::ElementInfo& e) {
          for (Role r : ops::kValueRoles)
            if (e.role == r || e.subrole == r) return true;
          for (Role r : ops::kTypingRoles)
            if (e.role == r || e.subrole == r) return true;
          return false;
        };
        if (!element || takes_text(*element))
          return {as_outcome(refuse("clipboard_outside",
                                    "A middle click here would paste the primary selection, which holds something "
                                    "selected outside this task. Nothing was done.",
                                    point_class, s)),
                  kAct};
      }
    }
    const bool opens = c->button == Button::Left && (c->count == 2 || c->count == 3);
    return element_level(p, at, ctx.apps, s, opens);
  }
  // left_mouse_down starts a drag or a click whose end is not known yet; a drag always drags.
  return element_level(p, at, ctx.apps, s, true);
}

std::optional<CheckOutcome> type_checks(ops::ComputerPlatform& p, const Type& t, const ComputerAction& action,
                                        const ActionContext& ctx, const std::optional<RunningApp>& s, TypedAccess typed,
                                        Level& level) {
  auto focus = check_keyboard_focus(p, ctx.apps, s);
  if (!focus) return as_outcome(std::move(focus.error()));
  if (is_secure(*focus))
    return as_outcome(never_with("secure_field", "This is a password field. You need to do this part yourself.", s));
  if (focus_in_menu(*focus)) return as_outcome(open_menu_refusal(ops::MenuState::Open, kAct, s));
  if (role_in(*focus, kPopUpRoles)) return as_outcome(menus_refusal(s));
  if (!role_in(*focus, ops::kTypingRoles)) return as_outcome(refuse("not_text", std::string(kNotTextMessage), kAct, s));
  if (auto msg = sequence_rules(describe_keys(action), *focus, s))
    return as_outcome(refuse("one_move", std::move(*msg), kAct, s));
  std::vector<char32_t> chars = chars_of_text(t.text);
  const bool secret = typed.with([&](TypedText& record) {
    return secrets::looks_secret(record, t.text) || keys_spell_secret(*focus, chars, record);
  });
  std::fill(chars.begin(), chars.end(), char32_t{0});
  if (secret)
    return as_outcome(never_with(
        "secret_text",
        "That text looks like a card number, a bank account or a password. You need to do this part yourself.", s));
  if (t.text.find_first_of("\r\n") != std::string::npos) {
    if (auto n = macro_check(kReturnChord, *focus)) {
      n->app = s;
      return as_outcome(std::move(*n));
    }
    level = std::max(level, send_level(kReturnChord, *focus, s));
  }
  return std::nullopt;
}

std::optional<CheckOutcome> key_checks(ops::ComputerPlatform& p, const std::vector<KeyCombo>& chords, bool is_key,
                                       const ComputerAction& action, const ActionContext& ctx,
                                       const std::optional<RunningApp>& s, TypedAccess typed, Level& level) {
  const profile::PlatformProfile& prof = p.desktop().profile();
  const Level g = shortcut_level(prof, chords);
  if (g == kNeverLevel)
    return as_outcome(refuse("blocked_shortcut",
                             "That shortcut is not allowed: it reaches outside the allowed apps. Nothing was done.",
                             kAct, s));
  level = std::max(level, g);
  auto focus = focus_of_keys(p, ctx, s, chords, is_key);
  if (!focus) return as_outcome(std::move(focus.error()));
  if (is_secure(*focus) && !std::all_of(chords.begin(), chords.end(), is_focus_key))
    return as_outcome(never_with("secure_field", "This is a password field. You need to do this part yourself.", s));
  if (focus_in_menu(*focus) && !std::all_of(chords.begin(), chords.end(), only_moves_in_menu))
    return as_outcome(open_menu_refusal(ops::MenuState::Open, kAct, s));
  if (auto msg = sequence_rules(describe_keys(action), *focus, s))
    return as_outcome(refuse("one_move", std::move(*msg), kAct, s));
  for (const auto& c : chords)
    if (key_opens_menu(c, *focus)) return as_outcome(menus_refusal(s));
  if (!keys_reach_text(prof, chords, *focus, is_key))
    return as_outcome(refuse("not_text", std::string(kNotTextMessage), kAct, s));
  for (const auto& c : chords)
    if (auto n = macro_check(c, *focus)) {
      n->app = s;
      return as_outcome(std::move(*n));
    }
  std::vector<char32_t> chars = chars_of_keys(chords);
  const bool secret = typed.with([&](TypedText& record) {
    return keys_spell_typed(record, chars) || keys_spell_secret(*focus, chars, record);
  });
  std::fill(chars.begin(), chars.end(), char32_t{0});
  if (secret)
    return as_outcome(never_with(
        "secret_text",
        "Those keys spell what looks like a card number, a bank account or a password. You need to do this part "
        "yourself.",
        s));
  for (const auto& c : chords) {
    level = std::max(level, send_level(c, *focus, s));
    if (is_paste_key(prof, c)) {
      if (auto answer = check_paste(p, ctx.clipboard_count, *focus, typed, s)) {
        return std::visit([](auto&& v) { return as_outcome(std::move(v)); }, std::move(*answer));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- levels ---------------------------------------------------------------------------------------

std::uint8_t server_class_of(std::optional<std::string_view> word) {
  if (!word) return kServerClassUnknown;
  if (*word == "look") return kLook;
  if (*word == "act") return kAct;
  if (*word == "consequential") return kConsequential;
  if (*word == "never") return kNeverLevel;
  return kServerClassUnknown;
}

std::string_view level_word(Level level) {
  switch (level) {
    case kLook: return "look";
    case kAct: return "act";
    case kConsequential: return "consequential";
    default: return "never";
  }
}

Refusal refuse(std::string code, std::string message, Level action_class, std::optional<RunningApp> app) {
  return Refusal{std::move(message), std::move(app), std::move(code), action_class};
}

Never never_with(std::string code, std::string message, std::optional<RunningApp> app) {
  return Never{std::move(message), std::move(app), std::move(code)};
}

// ---- lists ----------------------------------------------------------------------------------------

bool has_consequential_phrase(std::string_view text) {
  static const ops::PhraseWords kWords = ops::phrase_words(consequential_phrases());
  return ops::has_phrase(text, kWords);
}

bool has_macro_phrase(std::string_view text) {
  static const ops::PhraseWords kWords = ops::phrase_words(macro_phrases());
  return ops::has_phrase(text, kWords);
}

bool app_in_list(AppList list, std::string_view id) {
  // Every profile's columns: the ids tell the systems apart.
  const profile::SceneAppList cols = profile::scene_app_list(list);
  if (std::find(cols.ids.begin(), cols.ids.end(), id) != cols.ids.end()) return true;
  if (auto exe = ids::exe_name(id)) {
    for (std::string_view f : cols.files)
      if (blocked::same_exe_name(*exe, f)) return true;
  }
  const std::string lower_id = text::to_lower(id);
  if (auto package = ids::package_name(lower_id)) {
    for (std::string_view entry : cols.packages)
      if (package->starts_with(text::to_lower(entry))) return true;
  }
  const auto linux_names = profile::linux_app_list(list);
  return std::any_of(linux_names.begin(), linux_names.end(),
                     [&](std::string_view entry) { return blocked::linux_name_matches(id, entry); });
}

// ---- chords ---------------------------------------------------------------------------------------

bool is_system_shortcut(const profile::PlatformProfile& prof, const KeyCombo& c) {
  // A lone modifier press counts too: Super alone opens a Linux desktop's overview.
  return profile::is_system(prof, {c.key, c.modifiers});
}

Level shortcut_level(const profile::PlatformProfile& prof, const std::vector<KeyCombo>& combos) {
  if (std::any_of(combos.begin(), combos.end(), [&](const KeyCombo& c) { return is_system_shortcut(prof, c); }))
    return kNeverLevel;
  const auto consequential = [&](const KeyCombo& c) {
    return c.key && profile::is_consequential(prof, {c.key, c.modifiers});
  };
  if (std::any_of(combos.begin(), combos.end(), consequential)) return kConsequential;
  return kAct;
}

bool is_focus_key(const KeyCombo& c) {
  if (!c.key || !c.modifiers.without(Modifier::Shift).empty()) return false;
  return has_key(c, platform::Key::Tab) || has_key(c, platform::Key::Escape) || is_arrow(c);
}

namespace {
bool role_or_subrole_in(Role role, Role subrole, std::span<const Role> roles) {
  return std::any_of(roles.begin(), roles.end(), [&](Role r) { return role == r || subrole == r; });
}
}  // namespace

bool role_in(const ops::FocusRoles& focus, std::span<const Role> roles) {
  return role_or_subrole_in(focus.role, focus.subrole, roles);
}

bool role_in(const FocusInfo& focus, std::span<const Role> roles) {
  return role_or_subrole_in(focus.role, focus.subrole, roles);
}

bool key_opens_menu(const KeyCombo& c, const FocusInfo& focus) {
  if (!role_in(focus, kPopUpRoles)) return false;
  return is_bare_space(c) || char_of_key(c).has_value() || is_plain_return(c) || is_arrow(c);
}

bool is_paste_key(const profile::PlatformProfile& prof, const KeyCombo& c) {
  return c.key && profile::is_paste(prof, {c.key, c.modifiers});
}

bool inserts_text(const profile::PlatformProfile& prof, const KeyCombo& c) {
  const auto ch = char_of_key(c);
  return (ch && *ch != U' ') || is_paste_key(prof, c);
}

bool keys_reach_text(const profile::PlatformProfile& prof, const std::vector<KeyCombo>& combos,
                     const FocusInfo& focus, bool is_key) {
  const auto inserts = [&](const KeyCombo& c) { return inserts_text(prof, c); };
  const auto inserting = std::count_if(combos.begin(), combos.end(), inserts);
  if (inserting == 0) return true;
  if (role_in(focus, ops::kTypingRoles)) return true;
  if (!is_key || inserting != 1) return false;
  const auto it = std::find_if(combos.begin(), combos.end(), inserts);
  if (is_paste_key(prof, *it)) return false;
  if (focus.role == Role::Absent || focus.role == Role::WebArea) return false;
  return profile::is_native_toolkit(prof, focus.toolkit);
}

bool return_inserts_newline(const FocusInfo& focus, const std::optional<RunningApp>& app) {
  // Return is taken for a new line only where the app and what its window claims both say it is
  // a writing app: a claim can make Return a send, never a new line.
  return focus.role == Role::TextArea && app && app_in_list(AppList::Writing, app->id) &&
         (app->claimed_id.empty() || app_in_list(AppList::Writing, app->claimed_id));
}

std::optional<std::string> sequence_rules(const std::vector<ActionStep>& steps, const FocusInfo& focus,
                                          const std::optional<RunningApp>& app) {
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    if (steps[i].kind != ActionStep::Kind::Key) continue;
    const KeyCombo& c = steps[i].combo;
    if (moves_on_key(c))
      return "Tab and Escape end a call: send what comes after them in a new call, once the focus has moved. Nothing "
             "was done.";
    if (is_plain_return(c) && !return_inserts_newline(focus, app))
      return "Here Return moves on or sends: it ends a call. Send what comes after it in a new call. Nothing was "
             "done.";
  }
  return std::nullopt;
}

std::optional<Never> macro_check(const KeyCombo& c, const FocusInfo& focus) {
  const bool presses = is_plain_return(c) || is_bare_space(c);
  if ((presses && focus.label && has_macro_phrase(*focus.label)) ||
      (is_plain_return(c) && focus.default_button && has_macro_phrase(*focus.default_button))) {
    return never_with("runs_code", "That would open or run a macro or a script. You need to do this part yourself.",
                      std::nullopt);
  }
  return std::nullopt;
}

Level send_level(const KeyCombo& c, const FocusInfo& focus, const std::optional<RunningApp>& app) {
  if (is_plain_return(c) && (!return_inserts_newline(focus, app) || focus.default_button_unknown ||
                             (focus.default_button && has_consequential_phrase(*focus.default_button))))
    return kConsequential;
  if (is_bare_space(c) && focus.role == Role::Button && (!focus.label || has_consequential_phrase(*focus.label)))
    return kConsequential;
  if (app && app->id == profile::kSceneFileManager &&
      (has_key(c, platform::Key{'o'}) || has_key(c, platform::Key::Down)) &&
      c.modifiers.without(Modifier::Fn) == Modifier::Super)
    return kConsequential;
  return kAct;
}

// ---- secrets in keys ------------------------------------------------------------------------------

bool keys_spell_secret(const FocusInfo& focus, const std::vector<char32_t>& chars, TypedText& typed) {
  if (!focus.value) return false;
  Candidates candidates;
  if (focus.selection) {
    const ops::SelectionParts parts = ops::selection_parts(*focus.value, *focus.selection);
    std::string text(parts.before);
    // Typing over a selection replaces it; an erase before anything is typed deletes it.
    bool selection_pending = !parts.selected.empty();
    for (char32_t c : chars) {
      if (c == kEraseMark) {
        if (selection_pending)
          selection_pending = false;
        else
          erase_last(text);
      } else {
        selection_pending = false;
        text::append_utf8(text, c);
      }
    }
    text.append(parts.after);
    candidates.texts.push_back(std::move(text));
  } else {
    std::string t = apply_chars("", chars);
    candidates.texts.push_back(*focus.value + t);
    candidates.texts.push_back(t + *focus.value);
    wipe_text(t);
  }
  const bool digits = has_digit(chars);
  for (const std::string& candidate : candidates.texts) {
    if (digits && (secrets::has_card_number(candidate) || secrets::has_iban(candidate))) return true;
    if (secrets::has_typed_word(typed, candidate)) return true;
  }
  return false;
}

bool keys_spell_typed(TypedText& typed, const std::vector<char32_t>& chars) {
  Candidates candidates;
  candidates.texts.push_back(apply_chars(typed.own_text, chars));
  const std::string& candidate = candidates.texts.front();
  return secrets::has_card_number(candidate) || secrets::has_iban(candidate) ||
         secrets::has_typed_word(typed, candidate);
}

// ---- screen tests ---------------------------------------------------------------------------------

bool is_allowed_app(ops::ComputerPlatform& p, std::string_view id, const std::vector<RunningApp>& apps) {
  if (std::any_of(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.id == id; })) return true;
  return profile::is_panel_service(p.desktop().profile(), id) && p.panel_inside_app(apps);
}

std::optional<RunningApp> session_app_in_front(const std::optional<RunningApp>& front,
                                               const std::vector<RunningApp>& apps) {
  if (!front) return std::nullopt;
  for (const auto& a : apps)
    if (a.id == front->id) {
      // The session's record of the app, with what its window claims now.
      RunningApp s = a;
      s.claimed_id = front->claimed_id;
      return s;
    }
  return std::nullopt;
}

ops::MenuState menu_state(ops::ComputerPlatform& p) { return read_menu(p).with_focus(); }

bool front_app_menu_is_up(ops::ComputerPlatform& p) {
  const auto pid = p.desktop().frontmost_pid();
  if (!pid) return false;
  const auto windows = ops::window_listing(p.desktop());
  if (!windows) return false;
  if (std::any_of(windows->begin(), windows->end(), [&](const ops::WindowInfo& w) {
        return w.kind == platform::WindowKind::Menu && !w.unread && w.pid == *pid;
      }))
    return true;
  return p.desktop().foreign_grab();
}

bool menu_is_open(ops::ComputerPlatform& p) { return menu_state(p) != ops::MenuState::Closed; }

std::expected<FocusInfo, Refusal> check_keyboard_focus(ops::ComputerPlatform& p, const std::vector<RunningApp>& apps,
                                                       const std::optional<RunningApp>& app) {
  auto focus = p.focused_element();
  if (!focus) {
    Refusal r = refuse("no_focus", "Talvenmir could not tell where the keys would go. Nothing was done.", kAct, app);
    r.rests_on_unknown = true;
    return std::unexpected(std::move(r));
  }
  for (const auto* owner : {&focus->app, &focus->element_app}) {
    if (!*owner) continue;
    const RunningApp& a = **owner;
    if (blocked::is_blocked(a.id, a.name))
      return std::unexpected(
          refuse("blocked_app",
                 with_name("The keyboard focus is in ", a.name, ", which Talvenmir never uses. Nothing was done."),
                 kAct, app));
    if (!is_allowed_app(p, a.id, apps))
      return std::unexpected(refuse(
          "focus_elsewhere",
          with_name("The keyboard focus is in ", a.name, ", which is not allowed for this task. Nothing was done."),
          kAct, app));
  }
  if (!focus->app)
    return std::unexpected(refuse("no_focus", "No app has the keyboard focus. Nothing was done.", kAct, app));
  return std::move(*focus);
}

// Open: the path crosses a menu; Unknown: what lies on it could not be told at some point.
static ops::MenuState drag_crossing(Point start, Point end, ops::ComputerPlatform& p) {
  for (int k = 1; k < 12; ++k) {
    const double x = start.x + (end.x - start.x) * k / 12.0;
    const double y = start.y + (end.y - start.y) * k / 12.0;
    const auto kind = p.target_at(x, y).kind;
    if (kind == PointTarget::Kind::MenuBar || kind == PointTarget::Kind::Menu) return ops::MenuState::Open;
    if (kind == PointTarget::Kind::Unknown) return ops::MenuState::Unknown;
  }
  return ops::MenuState::Closed;
}

bool drag_crosses_menu(Point start, Point end, ops::ComputerPlatform& p) {
  return drag_crossing(start, end, p) != ops::MenuState::Closed;
}

static std::optional<Refusal> drag_refusal(Point start, Point end, ops::ComputerPlatform& p,
                                           const std::optional<RunningApp>& s) {
  switch (drag_crossing(start, end, p)) {
    case ops::MenuState::Closed: return std::nullopt;
    case ops::MenuState::Open: return menus_refusal(s);
    case ops::MenuState::Unknown: return open_menu_refusal(ops::MenuState::Unknown, kAct, s);
  }
  return std::nullopt;
}

// ---- the paste test -------------------------------------------------------------------------------

std::optional<std::variant<Refusal, Never>> check_paste(ops::ComputerPlatform& p, std::int64_t clipboard_count,
                                                        const FocusInfo& focus, TypedAccess typed,
                                                        const std::optional<RunningApp>& app) {
  ops::ClipboardState clip = p.clipboard();
  if (clip.concealed)
    return never_with("secret_text", "The clipboard holds a password. You need to do this part yourself.", app);
  if (clip.change_count != clipboard_count)
    return refuse("clipboard_outside",
                  "The clipboard holds something copied outside this task; Talvenmir pastes only what it copied "
                  "itself. Nothing was done.",
                  kAct, app);
  if (!clip.text) return std::nullopt;
  std::vector<char32_t> chars = chars_of_text(*clip.text);
  const bool secret = typed.with([&](TypedText& record) {
    return secrets::looks_secret(record, *clip.text) || keys_spell_secret(focus, chars, record);
  });
  std::fill(chars.begin(), chars.end(), char32_t{0});
  wipe_text(*clip.text);
  if (secret)
    return never_with("secret_text",
                      "The clipboard holds what looks like a card number, a bank account or a password. You need to "
                      "do this part yourself.",
                      app);
  return std::nullopt;
}

// ---- the whole check ------------------------------------------------------------------------------

CheckOutcome check_action(ops::ComputerPlatform& p, const ComputerAction& action, const ActionContext& ctx,
                          TypedAccess typed) {
  const std::optional<RunningApp> front = p.frontmost_app();
  const std::optional<RunningApp> s = session_app_in_front(front, ctx.apps);
  // A move while this program holds the left button is a drag, and is judged as one.
  const bool move_is_drag = std::holds_alternative<MouseMove>(action) && ctx.left_button_held;
  const Level base = move_is_drag ? kAct : static_cast<Level>(base_level(action));

  if (ctx.paused) return refuse("paused", "The user has taken over the computer. Nothing was done.", base, s);
  if (p.screen_locked()) return refuse("locked", "The screen is locked. Nothing was done.", base, s);
  if (ctx.server_class == kNeverLevel) return never_with("never", "You need to do this part yourself.", s);
  // A menu that may be open stops every action but Escape; a look posts nothing, so only a menu
  // known to be open stops it (the model is told to close it first). Where the focus could not be
  // told at all, keys and text are refused by the focus check for having no known target; any other
  // action that acts may land in a menu only the focus would show.
  const MenuRead read = read_menu(p);
  const ops::MenuState menu = is_key_action(action) ? read.state : read.with_focus();
  if (menu != ops::MenuState::Closed && !every_chord_is_escape(action) &&
      (menu == ops::MenuState::Open || is_acting(action)))
    return open_menu_refusal(menu, base, s);

  if (!is_acting(action)) {
    std::optional<RunningApp> app = s;
    if (!app && !ctx.apps.empty()) app = ctx.apps.front();
    return Run{std::move(app), kLook};
  }

  if (!front) return refuse("no_app", "No app is in front. Nothing was done.", base, std::nullopt);
  if (blocked::is_blocked(front->id, front->name))
    return refuse("blocked_app", with_name("Talvenmir never uses ", front->name, ". Nothing was done."), base,
                  std::nullopt);
  if (!s) {
    if (std::find(ctx.declined.begin(), ctx.declined.end(), front->id) != ctx.declined.end())
      return refuse("not_allowed",
                    with_name("", front->name, " is not one of the apps allowed for this task. Nothing was done."),
                    base, std::nullopt);
    return NeedsApp{*front};
  }

  Level level = base;
  std::vector<Point> points = screen_points(action_points(action), ctx.display);
  if (checks_pointer(action)) {
    const auto at = p.pointer_location();
    points.push_back(Point{at.x, at.y});
  }
  for (const Point& at : points) {
    PointJudgement j = judge_point(p, action, at, ctx, s, move_is_drag);
    if (j.verdict) return std::move(*j.verdict);
    level = std::max(level, j.level);
  }

  if (std::holds_alternative<LeftClickDrag>(action) && points.size() >= 2)
    if (auto r = drag_refusal(points[0], points[1], p, s)) return std::move(*r);
  // With our left button held, a move or a release elsewhere drags from where the pointer is.
  const bool drags_from_pointer = ctx.left_button_held && (std::holds_alternative<MouseMove>(action) ||
                                                           std::holds_alternative<LeftMouseUp>(action));
  if (drags_from_pointer && !points.empty()) {
    const auto from = p.pointer_location();
    const Point to = points.front();
    if (from.x != to.x || from.y != to.y)
      if (auto r = drag_refusal(Point{from.x, from.y}, to, p, s)) return std::move(*r);
  }

  if (const auto* t = std::get_if<Type>(&action)) {
    if (auto v = type_checks(p, *t, action, ctx, s, typed, level)) return std::move(*v);
  } else if (std::holds_alternative<Key>(action) || std::holds_alternative<HoldKey>(action)) {
    if (auto v = key_checks(p, combos_of(action), std::holds_alternative<Key>(action), action, ctx, s, typed, level))
      return std::move(*v);
  }

  Level final_level = level;
  if (ctx.server_class != kServerClassUnknown && ctx.server_class > final_level) final_level = ctx.server_class;
  if ((final_level == kConsequential || ctx.ask) && !ctx.approved) return NeedsApproval{s, final_level};
  return Run{s, final_level};
}

// ---- the step checks ------------------------------------------------------------------------------

StepOutcome key_step_checks(ops::ComputerPlatform& p, const ActionStep& step, std::size_t index, std::size_t last_index,
                            const ActionContext& ctx, TypedAccess typed) {
  const auto front = p.frontmost_app();
  const auto s = session_app_in_front(front, ctx.apps);
  if (!s)
    return refuse("front_changed",
                  with_name("", front ? std::string_view(front->name) : "another app",
                            " came to the front, so Talvenmir stopped."),
                  kAct, std::nullopt);
  const bool is_key = step.kind == ActionStep::Kind::Key;
  // Every step sends keys or text: a focus that could not be told is refused by the focus check.
  if (const auto menu = read_menu(p).state; menu != ops::MenuState::Closed && !(is_key && is_bare_escape(step.combo)))
    return menu == ops::MenuState::Open ? menus_refusal(s) : open_menu_refusal(menu, kAct, s);
  auto focus = focus_of_keys(p, ctx, s, std::span(&step.combo, 1), is_key);
  if (!focus) return std::move(focus.error());
  if (focus_in_menu(*focus) && !(is_key && only_moves_in_menu(step.combo)))
    return open_menu_refusal(ops::MenuState::Open, kAct, s);
  if ((is_key && key_opens_menu(step.combo, *focus)) || (!is_key && role_in(*focus, kPopUpRoles)))
    return menus_refusal(s);
  {
    std::vector<char32_t> chars = chars_of_input(step);
    const bool secret = typed.with([&](TypedText& record) { return keys_spell_secret(*focus, chars, record); });
    std::fill(chars.begin(), chars.end(), char32_t{0});
    if (secret)
      return never_with("secret_text",
                        "With what the field already holds, that would show a card number or a bank account. You "
                        "need to do this part yourself.",
                        s);
  }
  if (is_key) {
    const KeyCombo& c = step.combo;
    if (is_secure(*focus) && !is_focus_key(c))
      return never_with("secure_field", "The focus moved to a password field. You need to do this part yourself.", s);
    const profile::PlatformProfile& prof = p.desktop().profile();
    if (is_system_shortcut(prof, c)) return refuse("blocked_shortcut", "That shortcut is not allowed.", kAct, s);
    if (!keys_reach_text(prof, {c}, *focus, true)) return refuse("not_text", std::string(kNotTextMessage), kAct, s);
    if (auto n = macro_check(c, *focus)) {
      n->app = s;
      return std::move(*n);
    }
    if (index != last_index && c.key && (moves_on_key(c) || (is_plain_return(c) && !return_inserts_newline(*focus, s))))
      return refuse("focus_moved",
                    "The focus is no longer in a text area, so Talvenmir stopped before a key that would move on.",
                    kAct, s);
    if (send_level(c, *focus, s) == kConsequential && !ctx.approved) {
      Refusal r =
          refuse("needs_approval",
                 "Talvenmir stopped before a key that would submit or send here; the user has not approved that.",
                 kConsequential, s);
      // Only because the window's default button could not be read: Return may press anything.
      FocusInfo known = *focus;
      known.default_button_unknown = false;
      r.rests_on_unknown = send_level(c, known, s) != kConsequential;
      return r;
    }
    if (is_paste_key(prof, c)) {
      if (auto answer = check_paste(p, ctx.clipboard_count, *focus, typed, s))
        return std::visit([](auto&& v) { return StepOutcome(std::move(v)); }, std::move(*answer));
    }
    return GoOn{};
  }
  if (is_secure(*focus))
    return never_with("secure_field", "The focus moved to a password field. You need to do this part yourself.", s);
  if (!role_in(*focus, ops::kTypingRoles)) return refuse("not_text", std::string(kNotTextMessage), kAct, s);
  return GoOn{};
}

StepOutcome check_key_step(ops::ComputerPlatform& p, const ActionStep& step, std::size_t index, std::size_t last_index,
                           const ActionContext& ctx, InputWatch& watch) {
  return key_step_checks(p, step, index, last_index, ctx, watch.typed);
}

// ---- re-activation --------------------------------------------------------------------------------

std::optional<RunningApp> app_to_reactivate(const std::optional<std::string>& approved_front_app,
                                            const std::vector<RunningApp>& apps) {
  if (!approved_front_app) return std::nullopt;
  for (const auto& a : apps)
    if (a.id == *approved_front_app) {
      if (blocked::is_blocked(a.id, a.name)) return std::nullopt;
      return a;
    }
  return std::nullopt;
}

}  // namespace computer::actions
