#include "computer/actions.h"

#include <sodium.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "computer/platform/keys.h"
#include "computer/profile.h"
#include "util/text.h"

namespace computer::actions {
namespace {

using jsonx::Json;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang before 17 (the fuzz build), which deduces no aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---- key tables -------------------------------------------------------------------------------

using platform::key_f;

struct Named {
  std::string_view name;
  platform::Key key;
};

constexpr Named kKeyNames[] = {
    {"return", platform::Key::Return},
    {"enter", platform::Key::Return},
    {"kp_enter", platform::Key::KeypadEnter},
    {"tab", platform::Key::Tab},
    {"escape", platform::Key::Escape},
    {"esc", platform::Key::Escape},
    {"backspace", platform::Key::Backspace},
    {"delete", platform::Key::Delete},
    {"del", platform::Key::Delete},
    {"space", platform::Key::Space},
    {"left", platform::Key::Left},
    {"right", platform::Key::Right},
    {"down", platform::Key::Down},
    {"up", platform::Key::Up},
    {"home", platform::Key::Home},
    {"end", platform::Key::End},
    {"pageup", platform::Key::PageUp},
    {"page_up", platform::Key::PageUp},
    {"prior", platform::Key::PageUp},
    {"pagedown", platform::Key::PageDown},
    {"page_down", platform::Key::PageDown},
    {"next", platform::Key::PageDown},
    {"help", platform::Key::Insert},
    {"insert", platform::Key::Insert},
    {"f1", key_f(1)},
    {"f2", key_f(2)},
    {"f3", key_f(3)},
    {"f4", key_f(4)},
    {"f5", key_f(5)},
    {"f6", key_f(6)},
    {"f7", key_f(7)},
    {"f8", key_f(8)},
    {"f9", key_f(9)},
    {"f10", key_f(10)},
    {"f11", key_f(11)},
    {"f12", key_f(12)},
    {"minus", platform::Key{'-'}},
    {"equal", platform::Key{'='}},
    {"comma", platform::Key{','}},
    {"period", platform::Key{'.'}},
    {"slash", platform::Key{'/'}},
    {"backslash", platform::Key{'\\'}},
    {"semicolon", platform::Key{';'}},
    {"apostrophe", platform::Key{'\''}},
    {"grave", platform::Key{'`'}},
    {"bracketleft", platform::Key{'['}},
    {"bracketright", platform::Key{']'}},
    {"print", platform::Key::Print},
    {"printscreen", platform::Key::Print},
    {"print_screen", platform::Key::Print},
    {"prtsc", platform::Key::Print},
    {"prtscn", platform::Key::Print},
    {"sysrq", platform::Key::Print},
    {"sys_req", platform::Key::Print},
    {"menu", platform::Key::Menu},
    {"apps", platform::Key::Menu},
    {"application", platform::Key::Menu},
    {"context_menu", platform::Key::Menu},
};

struct ModifierName {
  std::string_view name;
  Modifier modifier;
};

// Command, meta and the Windows key are what Super is called on other keyboards; option is Alt.
constexpr ModifierName kModifierNames[] = {
    {"cmd", Modifier::Super}, {"command", Modifier::Super}, {"super", Modifier::Super}, {"meta", Modifier::Super},
    {"win", Modifier::Super}, {"windows", Modifier::Super}, {"ctrl", Modifier::Ctrl},   {"control", Modifier::Ctrl},
    {"alt", Modifier::Alt},   {"opt", Modifier::Alt},       {"option", Modifier::Alt},  {"shift", Modifier::Shift},
    {"fn", Modifier::Fn},     {"function", Modifier::Fn},
};

}  // namespace

std::vector<std::string_view> key_names() {
  std::vector<std::string_view> out;
  for (const auto& k : kKeyNames) out.push_back(k.name);
  return out;
}

namespace {

std::optional<platform::Key> named_key(std::string_view lower) {
  for (const auto& k : kKeyNames)
    if (k.name == lower) return k.key;
  return std::nullopt;
}

std::optional<Modifier> modifier_named(std::string_view lower) {
  for (const auto& m : kModifierNames)
    if (m.name == lower) return m.modifier;
  return std::nullopt;
}

// The key of a word of exactly one character, and whether it adds shift: a capital letter does,
// a shifted symbol is no chord ("cmd+!" names no key).
std::optional<std::pair<platform::Key, bool>> single_char_key(std::string_view word) {
  std::size_t i = 0;
  const char32_t c = text::next_char(word, i);
  if (i != word.size() || c == U' ') return std::nullopt;
  if (c >= U'A' && c <= U'Z') return std::pair{static_cast<platform::Key>(c - U'A' + U'a'), true};
  if (auto key = platform::char_key(c)) return std::pair{*key, false};
  return std::nullopt;
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_char(s, i);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// ---- argument reading --------------------------------------------------------------------------

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

double number_of(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// "duration" in seconds: 1 when absent or not a number.
std::uint64_t duration_argument(const Json& args, std::uint64_t cap) {
  const Json* v = member(args, "duration");
  const double seconds = v && v->is_number() ? number_of(*v) : 1.0;
  return duration_ms(seconds, cap);
}

std::uint8_t scroll_amount(const Json& args) {
  const Json* v = member(args, "scroll_amount");
  std::uint64_t n = 3;
  if (v && v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  if (n == 0) n = 1;
  if (n > 30) n = 30;
  return static_cast<std::uint8_t>(n);
}

const std::string kNeedsCoordinate = "This action needs a coordinate.";
const std::string kUnknownKey = "Unknown key.";

std::optional<std::pair<Button, std::uint8_t>> click_kind(std::string_view name) {
  if (name == "left_click") return std::pair{Button::Left, std::uint8_t{1}};
  if (name == "right_click") return std::pair{Button::Right, std::uint8_t{1}};
  if (name == "middle_click") return std::pair{Button::Middle, std::uint8_t{1}};
  if (name == "double_click") return std::pair{Button::Left, std::uint8_t{2}};
  if (name == "triple_click") return std::pair{Button::Left, std::uint8_t{3}};
  return std::nullopt;
}

std::expected<ComputerAction, std::string> parse_named(std::string_view name, const Json& args,
                                                       std::optional<Point> coordinate, std::uint32_t shot_width,
                                                       std::uint32_t shot_height) {
  if (name == "screenshot") return Screenshot{};
  if (name == "cursor_position") return CursorPosition{};
  if (name == "wait") return Wait{duration_argument(args, kMaxWaitMs)};
  if (name == "zoom") {
    const Json* region = member(args, "region");
    if (!region || !region->is_array() || region->size() != 4)
      return std::unexpected("zoom needs a region [x1, y1, x2, y2].");
    const Json first = region_point((*region)[0], (*region)[1]);
    TV_TRY(a, parse_point(&first, shot_width, shot_height));
    const Json second = region_point((*region)[2], (*region)[3]);
    TV_TRY(b, parse_point(&second, shot_width, shot_height));
    const Point p1 = *a;
    const Point p2 = *b;
    // Written so that a region drawn right to left or bottom to top is too small as well.
    if (p2.x - p1.x < kMinZoomPixels || p2.y - p1.y < kMinZoomPixels)
      return std::unexpected("The zoom region is too small.");
    return Zoom{p1.x, p1.y, p2.x, p2.y};
  }
  if (name == "mouse_move") {
    if (!coordinate) return std::unexpected(kNeedsCoordinate);
    return MouseMove{*coordinate};
  }
  if (auto kind = click_kind(name)) {
    TV_TRY(mods, parse_click_modifiers(member(args, "text")));
    return Click{coordinate, kind->first, kind->second, mods};
  }
  if (name == "left_mouse_down") return LeftMouseDown{coordinate};
  if (name == "left_mouse_up") return LeftMouseUp{coordinate};
  if (name == "left_click_drag") {
    TV_TRY(start, parse_point(member(args, "start_coordinate"), shot_width, shot_height));
    if (!start || !coordinate) return std::unexpected(kNeedsCoordinate);
    return LeftClickDrag{*start, *coordinate};
  }
  if (name == "scroll") {
    const std::string* dir = string_member(args, "scroll_direction");
    std::optional<ScrollDirection> direction;
    if (dir && *dir == "up") direction = ScrollDirection::Up;
    if (dir && *dir == "down") direction = ScrollDirection::Down;
    if (dir && *dir == "left") direction = ScrollDirection::Left;
    if (dir && *dir == "right") direction = ScrollDirection::Right;
    if (!direction) return std::unexpected("scroll_direction must be up, down, left or right.");
    const std::uint8_t amount = scroll_amount(args);
    TV_TRY(mods, parse_click_modifiers(member(args, "text")));
    return Scroll{coordinate, *direction, amount, mods};
  }
  if (name == "type") {
    const std::string* t = string_member(args, "text");
    if (!t || t->empty()) return std::unexpected("type needs text.");
    if (char_count(*t) > kMaxTypeChars) return std::unexpected("That text is too long to type at once.");
    if (has_control_chars(*t))
      return std::unexpected("Type only text; press keys such as BackSpace with the key action.");
    return Type{*t};
  }
  if (name == "key" || name == "hold_key") {
    const bool hold = name == "hold_key";
    const std::string* t = string_member(args, "text");
    if (!t) return std::unexpected(hold ? "hold_key needs text." : "key needs text.");
    auto combos = parse_key_sequence(*t);
    if (!combos) return std::unexpected(kUnknownKey);
    if (!hold) return Key{std::move(*combos), *t};
    return HoldKey{std::move(*combos), *t, duration_argument(args, kMaxHoldMs)};
  }
  return std::unexpected("This action is not available on this computer.");
}

void append_char(std::string& out, char32_t c) { text::append_utf8(out, c); }

std::size_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

}  // namespace

// ---- chords -------------------------------------------------------------------------------------

std::optional<KeyCombo> parse_combo(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  if (t.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  if (t == "+") {
    parts.push_back(t);
  } else {
    std::size_t start = 0;
    while (true) {
      const std::size_t plus = t.find('+', start);
      if (plus == std::string_view::npos) {
        parts.push_back(t.substr(start));
        break;
      }
      parts.push_back(t.substr(start, plus - start));
      start = plus + 1;
    }
  }
  std::optional<platform::Key> key;
  Modifiers mods;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = text::trim(parts[i]);
    // The plus sign is the equals key with shift; "ctrl+" and "ctrl++" both end on it.
    if (part == "+" || (part.empty() && i + 1 == parts.size() && !key)) {
      key = platform::Key{'='};
      mods |= Modifier::Shift;
      continue;
    }
    if (part.empty()) continue;
    const std::string lower = text::to_lower(part);
    if (auto m = modifier_named(lower)) {
      mods |= *m;
      continue;
    }
    if (key) return std::nullopt;
    if (auto named = named_key(lower)) {
      key = *named;
    } else if (auto single = single_char_key(part)) {
      key = single->first;
      if (single->second) mods |= Modifier::Shift;
    } else {
      return std::nullopt;
    }
  }
  if (!key && mods.empty()) return std::nullopt;
  return KeyCombo{key, mods};
}

std::vector<std::optional<KeyCombo>> split_combos(std::string_view text) {
  std::vector<std::optional<KeyCombo>> out;
  for (auto w : words(text)) out.push_back(parse_combo(w));
  return out;
}

std::optional<std::vector<KeyCombo>> parse_key_sequence(std::string_view text) {
  std::vector<KeyCombo> out;
  for (auto w : words(text)) {
    auto combo = parse_combo(w);
    if (!combo) return std::nullopt;
    if (out.size() == kMaxCombos) return std::nullopt;
    out.push_back(*combo);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- actions ------------------------------------------------------------------------------------

bool is_acting(const ComputerAction& action) { return action.index() >= 4; }

bool is_key_action(const ComputerAction& action) {
  return std::holds_alternative<Type>(action) || std::holds_alternative<Key>(action) ||
         std::holds_alternative<HoldKey>(action);
}

int base_level(const ComputerAction& action) {
  switch (action.index()) {
    case 5:   // click
    case 6:   // left_mouse_down
    case 7:   // left_mouse_up
    case 8:   // left_click_drag
    case 10:  // type
    case 11:  // key
    case 12:  // hold_key
      return 1;
    default: return 0;
  }
}

std::string_view log_kind(const ComputerAction& action) {
  switch (action.index()) {
    case 5:
    case 6:
    case 7: return "click";
    case 8: return "drag";
    case 9: return "scroll";
    case 10: return "type";
    case 11:
    case 12: return "key";
    default: return "app";
  }
}

std::expected<std::optional<Point>, std::string> parse_point(const Json* value, std::uint32_t shot_width,
                                                             std::uint32_t shot_height) {
  if (!value || value->is_null()) return std::optional<Point>{};
  if (!value->is_array() || value->size() != 2) return std::unexpected("coordinate must be [x, y].");
  const Json& jx = (*value)[0];
  const Json& jy = (*value)[1];
  if (!jx.is_number() || !jy.is_number()) return std::unexpected("coordinate must be numbers.");
  const double x = number_of(jx);
  const double y = number_of(jy);
  // Written so that NaN fails too.
  if (!(x >= 0 && x < static_cast<double>(shot_width) && y >= 0 && y < static_cast<double>(shot_height)))
    return std::unexpected("That point is outside the screenshot.");
  return std::optional<Point>{Point{x, y}};
}

Json region_point(const Json& a, const Json& b) { return Json::array({a, b}); }

std::expected<Modifiers, std::string> parse_click_modifiers(const Json* value) {
  if (!value || !value->is_string()) return Modifiers{};
  const auto& s = value->get_ref<const std::string&>();
  if (text::is_blank(s)) return Modifiers{};
  auto combo = parse_combo(s);
  if (!combo) return std::unexpected("Unknown modifier keys.");
  if (combo->key) return std::unexpected("Only modifier keys can be held during a click.");
  return combo->modifiers;
}

std::size_t char_count(std::string_view text) { return text::count_chars(text); }

bool has_control_chars(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = text::next_char(s, i);
    if (c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') return true;
    if (c >= 0x7F && c <= 0x9F) return true;
  }
  return false;
}

std::uint64_t duration_ms(double seconds, std::uint64_t cap) {
  if (!std::isfinite(seconds) || !(seconds > 0)) return 0;
  // Compared as a double before the conversion: a product past the cap (or past 2^64) would
  // not fit the integer.
  const double ms = seconds * 1000.0;
  if (ms >= static_cast<double>(cap)) return cap;
  return static_cast<std::uint64_t>(ms);
}

std::expected<ComputerAction, std::string> parse_action(std::string_view tool, std::string_view args_text,
                                                        std::uint32_t shot_width, std::uint32_t shot_height) {
  // The page's own reader lets a repeated key's later value win; reading it the same way keeps
  // what the user approves and what is done one thing. The strict reader turns every exception
  // of the JSON library (1e400 is an out_of_range, not a parse error) into an error value.
  jsonx::Options opts;
  opts.top = jsonx::Duplicates::LaterWins;
  opts.nested = jsonx::Duplicates::LaterWins;
  auto doc = jsonx::parse(args_text, opts);
  if (!doc) return std::unexpected("The arguments are not JSON.");
  try {
    // Anything but an object counts as an object without arguments.
    Json args = doc->value.is_object() ? std::move(doc->value) : Json::object();
    if (const Json* list = member(args, "actions"); list && list->is_array()) {
      if (list->size() != 1) return std::unexpected("Send one action per call.");
      Json only = (*list)[0];
      args = only.is_object() ? std::move(only) : Json::object();
    }
    const std::string* named = string_member(args, "action");
    const std::string name = named ? *named : std::string(tool);
    TV_TRY(coordinate, parse_point(member(args, "coordinate"), shot_width, shot_height));
    return parse_named(name, args, coordinate, shot_width, shot_height);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("The arguments are not JSON.");
  }
}

// ---- points -------------------------------------------------------------------------------------

std::vector<Point> screen_points(const std::vector<Point>& points, const ScreenGeometry& g) {
  std::vector<Point> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    out.push_back(Point{p.x * g.width / static_cast<double>(g.shot_width) + g.x,
                        p.y * g.height / static_cast<double>(g.shot_height) + g.y});
  }
  return out;
}

std::vector<Point> action_points(const ComputerAction& action) {
  auto optional_point = [](const std::optional<Point>& p) { return p ? std::vector<Point>{*p} : std::vector<Point>{}; };
  return std::visit(Overloaded{
                        [](const MouseMove& a) { return std::vector<Point>{a.point}; },
                        [&](const Click& a) { return optional_point(a.point); },
                        [&](const LeftMouseDown& a) { return optional_point(a.point); },
                        [&](const LeftMouseUp& a) { return optional_point(a.point); },
                        [&](const Scroll& a) { return optional_point(a.point); },
                        [](const LeftClickDrag& a) {
                          return std::vector<Point>{a.start, a.end};
                        },
                        [](const auto&) { return std::vector<Point>{}; },
                    },
                    action);
}

bool checks_pointer(const ComputerAction& action) {
  return std::visit(Overloaded{
                        [](const Click& a) { return !a.point; },
                        [](const LeftMouseDown& a) { return !a.point; },
                        [](const LeftMouseUp& a) { return !a.point; },
                        [](const Scroll& a) { return !a.point; },
                        [](const auto&) { return false; },
                    },
                    action);
}

std::optional<Point> action_point(const ComputerAction& action, const ScreenGeometry& geometry,
                                  const std::function<Point()>& pointer_location) {
  const auto own = action_points(action);
  if (!own.empty()) return screen_points({own.front()}, geometry).front();
  if (checks_pointer(action)) return pointer_location();
  return std::nullopt;
}

bool is_copy_shortcut(const profile::PlatformProfile& prof, const ComputerAction& action) {
  const std::vector<KeyCombo>* combos = nullptr;
  if (const auto* k = std::get_if<Key>(&action)) combos = &k->combos;
  if (const auto* h = std::get_if<HoldKey>(&action)) combos = &h->combos;
  if (!combos) return false;
  return std::any_of(combos->begin(), combos->end(), [&](const KeyCombo& c) {
    return c.key && profile::is_copy(prof, {c.key, c.modifiers});
  });
}

// ---- steps and characters -----------------------------------------------------------------------

std::vector<ActionStep> describe_keys(const ComputerAction& action) {
  std::vector<ActionStep> steps;
  if (const auto* k = std::get_if<Key>(&action)) {
    for (const auto& c : k->combos) steps.push_back(ActionStep::key(c));
    return steps;
  }
  if (const auto* h = std::get_if<HoldKey>(&action)) {
    for (const auto& c : h->combos) steps.push_back(ActionStep::key(c));
    return steps;
  }
  const auto* t = std::get_if<Type>(&action);
  if (!t) return steps;
  std::string current;
  std::size_t units = 0;
  auto flush = [&] {
    if (!current.empty()) steps.push_back(ActionStep::of_text(std::move(current)));
    current.clear();
    units = 0;
  };
  std::size_t i = 0;
  while (i < t->text.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_char(t->text, i);
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      flush();
      steps.push_back(ActionStep::key(KeyCombo{c == U'\t' ? platform::Key::Tab : platform::Key::Return, {}}));
      continue;
    }
    const std::size_t n = utf16_units(c);
    if (units + n > kMaxStepUnits) flush();
    current.append(t->text, at, i - at);
    units += n;
  }
  flush();
  return steps;
}

std::optional<char32_t> char_of_key(const KeyCombo& combo) {
  if (!combo.key) return std::nullopt;
  if (combo.modifiers.any_of(Modifier::Super | Modifier::Ctrl | Modifier::Alt)) return std::nullopt;
  const auto ch = platform::us_char(*combo.key, false);
  if (!ch) return std::nullopt;
  if (!combo.modifiers.has(Modifier::Shift)) return *ch;
  if (*ch >= U'a' && *ch <= U'z') return *ch - U'a' + U'A';
  // Shifted symbols count as a placeholder that is still part of a word.
  return char32_t{1};
}

std::optional<char32_t> char_of_combo(const KeyCombo& combo) {
  if (!combo.key) return std::nullopt;
  switch (*combo.key) {
    case platform::Key::Home:
    case platform::Key::PageUp:
    case platform::Key::End:
    case platform::Key::PageDown:
    case platform::Key::Left:
    case platform::Key::Right:
    case platform::Key::Down:
    case platform::Key::Up: return std::nullopt;
    default: break;
  }
  if (combo.key == platform::Key::Backspace && combo.modifiers.without(Modifier::Fn).empty()) return kEraseMark;
  // Whatever types no character ends the word being typed.
  return char_of_key(combo).value_or(U'\t');
}

std::vector<char32_t> chars_of_keys(const std::vector<KeyCombo>& combos) {
  std::vector<char32_t> out;
  for (const auto& c : combos)
    if (auto ch = char_of_combo(c)) out.push_back(*ch);
  return out;
}

std::vector<char32_t> chars_of_text(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(text::next_char(s, i));
  return out;
}

std::vector<char32_t> chars_of_input(const ActionStep& step) {
  if (step.kind == ActionStep::Kind::Key) return chars_of_keys({step.combo});
  return chars_of_text(step.text);
}

std::string apply_chars(std::string_view s, const std::vector<char32_t>& chars) {
  std::string out(s);
  for (char32_t c : chars) {
    if (c == kEraseMark) {
      // Back to the start of the last UTF-8 sequence.
      while (!out.empty()) {
        const auto b = static_cast<unsigned char>(out.back());
        out.pop_back();
        if ((b & 0xC0) != 0x80) break;
      }
    } else {
      append_char(out, c);
    }
  }
  return out;
}

void record_typed(const ActionStep& step, TypedText& typed) {
  std::vector<char32_t> chars = chars_of_input(step);
  std::string next = apply_chars(typed.own_text, chars);
  sodium_memzero(chars.data(), chars.size() * sizeof(char32_t));
  const std::size_t count = text::count_chars(next);
  if (count > kOwnTextChars) next.erase(0, text::byte_offset(next, count - kOwnTextChars));
  wipe_text(typed.own_text);
  typed.own_text = next;
  wipe_text(next);
}

// ---- labels -------------------------------------------------------------------------------------

std::string combo_label(const KeyCombo& combo, std::string_view word) {
  std::string out;
  if (combo.modifiers.has(Modifier::Ctrl)) out += "⌃";
  if (combo.modifiers.has(Modifier::Alt)) out += "⌥";
  if (combo.modifiers.has(Modifier::Shift)) out += "⇧";
  if (combo.modifiers.has(Modifier::Super)) out += "⌘";
  if (!combo.key) return out;
  const std::size_t plus = word.rfind('+');
  const std::string_view last = text::trim(plus == std::string_view::npos ? word : word.substr(plus + 1));
  // A chord that ends on "+" ("+", "ctrl++", "ctrl+") presses the plus key: say so rather than
  // show the user nothing for it.
  if (last.empty()) return out + "+";
  const std::string lower = text::to_lower(last);
  static constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"up", "↑"},       {"down", "↓"},  {"left", "←"},   {"right", "→"},     {"tab", "⇥"},    {"esc", "Esc"},
      {"escape", "Esc"}, {"enter", "↩"}, {"return", "↩"}, {"space", "Space"}, {"delete", "⌦"}, {"backspace", "⌫"},
  };
  for (const auto& [name, symbol] : kSymbols)
    if (lower == name) return out + std::string(symbol);
  if (text::count_chars(last) == 1) return out + text::to_upper(last);
  return out + std::string(last);
}

std::vector<std::string> combo_labels(const std::vector<KeyCombo>& combos, std::string_view text) {
  const auto ws = words(text);
  std::vector<std::string> out;
  out.reserve(combos.size());
  for (std::size_t i = 0; i < combos.size(); ++i) out.push_back(combo_label(combos[i], i < ws.size() ? ws[i] : ""));
  return out;
}

}  // namespace computer::actions
