#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "computer/actions.h"
#include "computer/computer.h"

namespace actions = computer::actions;
using actions::ActionStep;
using actions::ComputerAction;
using actions::KeyCombo;

namespace {

constexpr std::uint32_t kW = 1280;
constexpr std::uint32_t kH = 800;

std::expected<ComputerAction, std::string> parse(std::string_view tool, std::string_view args) {
  return actions::parse_action(tool, args, kW, kH);
}

std::string error_of(std::string_view tool, std::string_view args) {
  auto a = parse(tool, args);
  return a ? std::string("<parsed>") : a.error();
}

template <class T>
T parsed_as(std::string_view tool, std::string_view args) {
  auto a = parse(tool, args);
  EXPECT_TRUE(a.has_value()) << tool << " " << args << ": " << (a ? "" : a.error());
  if (!a) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*a)) << tool << " " << args << ": variant " << a->index();
  return std::holds_alternative<T>(*a) ? std::get<T>(*a) : T{};
}

using KeyId = computer::platform::Key;
using computer::platform::Modifier;
using computer::platform::Modifiers;
constexpr Modifiers kSuper = Modifier::Super, kCtrl = Modifier::Ctrl, kAlt = Modifier::Alt, kShift = Modifier::Shift,
                    kFn = Modifier::Fn;
KeyCombo key(KeyId k, Modifiers mods = {}) { return KeyCombo{k, mods}; }
KeyCombo key(char c, Modifiers mods = {}) { return KeyCombo{static_cast<KeyId>(c), mods}; }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(ActionParse, Coordinates) {
  struct Case {
    const char* args;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"coordinate": [1279.5, 799]})", nullptr},
      {R"({"coordinate": [0, 0]})", nullptr},
      {R"({"coordinate": [1280, 10]})", "That point is outside the screenshot."},
      {R"({"coordinate": [10, 800]})", "That point is outside the screenshot."},
      {R"({"coordinate": [-0.5, 3]})", "That point is outside the screenshot."},
      {R"({"coordinate": ["1", 2]})", "coordinate must be numbers."},
      {R"({"coordinate": [1, null]})", "coordinate must be numbers."},
      {R"({"coordinate": [1, 2, 3]})", "coordinate must be [x, y]."},
      {R"({"coordinate": {"x": 1, "y": 2}})", "coordinate must be [x, y]."},
      {R"({"coordinate": [18446744073709551615, 1]})", "That point is outside the screenshot."},
  };
  for (const auto& c : cases) {
    auto a = parse("mouse_move", c.args);
    if (c.error) {
      ASSERT_FALSE(a.has_value()) << c.args;
      EXPECT_EQ(a.error(), c.error) << c.args;
    } else {
      ASSERT_TRUE(a.has_value()) << c.args << ": " << a.error();
    }
  }
  EXPECT_EQ(parsed_as<actions::MouseMove>("mouse_move", R"({"coordinate": [1279.5, 799]})").point,
            (actions::Point{1279.5, 799}));
  // A bad coordinate fails even an action that takes none.
  EXPECT_EQ(error_of("screenshot", R"({"coordinate": [1280, 0]})"), "That point is outside the screenshot.");
  // null is the same as absent.
  EXPECT_FALSE(parsed_as<actions::Click>("left_click", R"({"coordinate": null})").point.has_value());
}

TEST(ActionParse, ArgumentsText) {
  EXPECT_EQ(error_of("wait", "{"), "The arguments are not JSON.");
  // An out-of-range number is an exception of its own in the JSON library, not a parse error.
  EXPECT_EQ(error_of("wait", R"({"duration": 1e400})"), "The arguments are not JSON.");
  EXPECT_EQ(error_of("wait", R"({"text": "\ud800"})"), "The arguments are not JSON.");
  EXPECT_EQ(error_of("wait", "{} {}"), "The arguments are not JSON.");
  // A value that is not an object carries no arguments.
  EXPECT_TRUE(std::holds_alternative<actions::Screenshot>(*parse("screenshot", "[]")));
  EXPECT_EQ(parsed_as<actions::Wait>("wait", "[]").ms, 1000u);
  EXPECT_EQ(parsed_as<actions::Wait>("wait", "7").ms, 1000u);
  // A repeated key: the later value counts, as the page's own reader sees it.
  EXPECT_EQ(parsed_as<actions::Wait>("wait", R"({"duration": 2, "duration": 3})").ms, 3000u);

  // "actions" with one element stands for the arguments; the "action" argument names the tool.
  EXPECT_EQ(parsed_as<actions::Wait>("computer", R"({"actions": [{"action": "wait", "duration": 2}]})").ms, 2000u);
  EXPECT_EQ(error_of("computer", R"({"actions": [{"action": "wait"}, {"action": "wait"}]})"),
            "Send one action per call.");
  EXPECT_EQ(error_of("computer", R"({"actions": []})"), "Send one action per call.");
  // Not an array: ignored.
  EXPECT_EQ(parsed_as<actions::Wait>("wait", R"({"actions": {"duration": 5}, "duration": 4})").ms, 4000u);
  // A non-string "action" leaves the tool name.
  EXPECT_EQ(parsed_as<actions::Wait>("wait", R"({"action": 7})").ms, 1000u);
  EXPECT_EQ(error_of("launch_rockets", "{}"), "This action is not available on this computer.");
}

TEST(ActionParse, WaitAndHoldDurations) {
  struct Case {
    const char* duration;
    std::uint64_t wait_ms;
    std::uint64_t hold_ms;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"-2", 0, 0},
      {"\"x\"", 1000, 1000},
      {"12", 10000, 5000},
      {"0.0004", 0, 0},
      {"1e300", 10000, 5000},
      {"2.5", 2500, 2500},
      {"-1e300", 0, 0},
      {"18446744073709551616", 10000, 5000},
      {"9.9999", 9999, 5000},
      {"null", 1000, 1000},
  };
  for (const auto& c : cases) {
    const std::string wait_args = std::string(R"({"duration": )") + c.duration + "}";
    EXPECT_EQ(parsed_as<actions::Wait>("wait", wait_args).ms, c.wait_ms) << c.duration;
    const std::string hold_args = std::string(R"({"text": "a", "duration": )") + c.duration + "}";
    EXPECT_EQ(parsed_as<actions::HoldKey>("hold_key", hold_args).ms, c.hold_ms) << c.duration;
  }
  EXPECT_EQ(parsed_as<actions::Wait>("wait", "{}").ms, 1000u);
  // Values no JSON text can carry still never reach an undefined conversion.
  EXPECT_EQ(actions::duration_ms(std::numeric_limits<double>::infinity(), 10000), 0u);
  EXPECT_EQ(actions::duration_ms(std::numeric_limits<double>::quiet_NaN(), 10000), 0u);
  EXPECT_EQ(actions::duration_ms(1e19, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ActionParse, Scroll) {
  struct Case {
    const char* amount;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"0", 1}, {"31", 30}, {"2.5", 3}, {"-4", 3}, {"2.0", 3}, {"7", 7}, {"\"5\"", 3}, {"18446744073709551616", 3},
  };
  for (const auto& c : cases) {
    const std::string args = std::string(R"({"scroll_direction": "up", "scroll_amount": )") + c.amount + "}";
    EXPECT_EQ(parsed_as<actions::Scroll>("scroll", args).amount, c.expected) << c.amount;
  }
  auto s =
      parsed_as<actions::Scroll>("scroll", R"({"scroll_direction": "left", "coordinate": [5, 6], "text": "shift"})");
  EXPECT_EQ(s.direction, actions::ScrollDirection::Left);
  EXPECT_EQ(s.amount, 3);
  EXPECT_EQ(s.modifiers, kShift);
  EXPECT_EQ(s.point, (actions::Point{5, 6}));
  EXPECT_EQ(error_of("scroll", R"({"scroll_direction": "Up"})"), "scroll_direction must be up, down, left or right.");
  EXPECT_EQ(error_of("scroll", "{}"), "scroll_direction must be up, down, left or right.");
  EXPECT_EQ(error_of("scroll", R"({"scroll_direction": "down", "text": "shift+a"})"),
            "Only modifier keys can be held during a click.");
}

TEST(ActionParse, Zoom) {
  auto z = parsed_as<actions::Zoom>("zoom", R"({"region": [100, 100, 108, 108]})");
  EXPECT_EQ(z, (actions::Zoom{100, 100, 108, 108}));
  EXPECT_EQ(error_of("zoom", R"({"region": [100, 100, 107, 300]})"), "The zoom region is too small.");
  EXPECT_EQ(error_of("zoom", R"({"region": [100, 100, 300, 107]})"), "The zoom region is too small.");
  EXPECT_EQ(error_of("zoom", R"({"region": [300, 300, 100, 100]})"), "The zoom region is too small.");
  EXPECT_EQ(error_of("zoom", R"({"region": [100, 100, 108]})"), "zoom needs a region [x1, y1, x2, y2].");
  EXPECT_EQ(error_of("zoom", "{}"), "zoom needs a region [x1, y1, x2, y2].");
  EXPECT_EQ(error_of("zoom", R"({"region": [100, 100, 1280, 200]})"), "That point is outside the screenshot.");
  EXPECT_EQ(error_of("zoom", R"({"region": [100, "a", 200, 200]})"), "coordinate must be numbers.");
}

TEST(ActionParse, PointerActions) {
  EXPECT_EQ(error_of("mouse_move", "{}"), "This action needs a coordinate.");
  struct ClickCase {
    const char* tool;
    actions::Button button;
    std::uint8_t count;
  };
  const ClickCase clicks[] = {
      {"left_click", actions::Button::Left, 1},     {"right_click", actions::Button::Right, 1},
      {"middle_click", actions::Button::Middle, 1}, {"double_click", actions::Button::Left, 2},
      {"triple_click", actions::Button::Left, 3},
  };
  for (const auto& c : clicks) {
    auto click = parsed_as<actions::Click>(c.tool, R"({"text": "cmd+shift"})");
    EXPECT_EQ(click.button, c.button) << c.tool;
    EXPECT_EQ(click.count, c.count) << c.tool;
    EXPECT_EQ(click.modifiers, kSuper | kShift) << c.tool;
  }
  EXPECT_EQ(parsed_as<actions::Click>("left_click", R"({"text": "  "})").modifiers, Modifiers{});
  EXPECT_EQ(parsed_as<actions::Click>("left_click", R"({"text": 5})").modifiers, Modifiers{});
  EXPECT_EQ(error_of("left_click", R"({"text": "hyper"})"), "Unknown modifier keys.");
  EXPECT_EQ(error_of("left_click", R"({"text": "ctrl+c"})"), "Only modifier keys can be held during a click.");

  EXPECT_TRUE(std::holds_alternative<actions::LeftMouseDown>(*parse("left_mouse_down", "{}")));
  EXPECT_TRUE(std::holds_alternative<actions::LeftMouseUp>(*parse("left_mouse_up", "{}")));

  auto drag =
      parsed_as<actions::LeftClickDrag>("left_click_drag", R"({"start_coordinate": [1, 2], "coordinate": [3, 4]})");
  EXPECT_EQ(drag.start, (actions::Point{1, 2}));
  EXPECT_EQ(drag.end, (actions::Point{3, 4}));
  EXPECT_EQ(error_of("left_click_drag", R"({"coordinate": [3, 4]})"), "This action needs a coordinate.");
  EXPECT_EQ(error_of("left_click_drag", R"({"start_coordinate": [3, 4]})"), "This action needs a coordinate.");
  EXPECT_EQ(error_of("left_click_drag", R"({"start_coordinate": [3], "coordinate": [3, 4]})"),
            "coordinate must be [x, y].");
}

TEST(ActionParse, TypeText) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {repeat("a", 2000), nullptr},
      {repeat(emoji, 2000), nullptr},
      {repeat("a", 2001), "That text is too long to type at once."},
      {"a\bb", "Type only text; press keys such as BackSpace with the key action."},
      {"a\xC2\x85"
       "b",
       "Type only text; press keys such as BackSpace with the key action."},
      {"a\x7F", "Type only text; press keys such as BackSpace with the key action."},
      {"tab\there\nline\r", nullptr},
      {"   ", nullptr},
      {"", "type needs text."},
  };
  for (const auto& c : cases) {
    const std::string args = jsonx::dump(jsonx::Json{{"text", c.text}});
    auto a = parse("type", args);
    if (c.error) {
      ASSERT_FALSE(a.has_value()) << c.text.size();
      EXPECT_EQ(a.error(), c.error) << c.text.size();
    } else {
      ASSERT_TRUE(a.has_value()) << c.text.size() << ": " << a.error();
      EXPECT_EQ(std::get<actions::Type>(*a).text, c.text);
    }
  }
  EXPECT_EQ(error_of("type", R"({"text": 5})"), "type needs text.");
  EXPECT_EQ(error_of("type", "{}"), "type needs text.");
}

TEST(KeyCombos, ParseChords) {
  struct Case {
    const char* text;
    std::optional<KeyCombo> combo;
  };
  const Case cases[] = {
      {"cmd+shift+t", key('t', kSuper | kShift)},
      {"T", key('t', kShift)},
      {"t", key('t')},
      {"ctrl+alt", KeyCombo{std::nullopt, kCtrl | kAlt}},
      {"shift", KeyCombo{std::nullopt, kShift}},
      {"ctrl+ctrl+c", key('c', kCtrl)},
      {"ctrl+a+b", std::nullopt},
      {"cmd+!", std::nullopt},
      {"+", key('=', kShift)},
      {"shift++", key('=', kShift)},
      {"ctrl++", key('=', kShift | kCtrl)},
      {"ctrl+", key('=', kShift | kCtrl)},
      {"cmd+=", key('=', kSuper)},
      {"a+", key('a')},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"F1", key(KeyId::F1)},
      {"f12", key(KeyId::F12)},
      {"é", std::nullopt},
      {"Return", key(KeyId::Return)},
      {"kp_enter", key(KeyId::KeypadEnter)},
      {"Page_Down", key(KeyId::PageDown)},
      {"prtsc", key(KeyId::Print)},
      {"context_menu", key(KeyId::Menu)},
      {"SUPER+L", key('l', kSuper | kShift)},
      {"Function+left", key(KeyId::Left, kFn)},
      {"win+d", key('d', kSuper)},
      {"opt+5", key('5', kAlt)},
      {"`", key('`')},
      {"\\", key('\\')},
      {" ctrl + c ", key('c', kCtrl)},
      {"ctrl+hyper", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(actions::parse_combo(c.text), c.combo) << c.text;
}

TEST(KeyCombos, Sequences) {
  auto seq = actions::parse_key_sequence("ctrl+a \t\n Delete shift");
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, (std::vector<KeyCombo>{key('a', kCtrl), key(KeyId::Delete), KeyCombo{std::nullopt, kShift}}));
  EXPECT_EQ(actions::parse_key_sequence(repeat("a ", 20))->size(), 20u);
  EXPECT_FALSE(actions::parse_key_sequence(repeat("a ", 21)));
  EXPECT_FALSE(actions::parse_key_sequence(""));
  EXPECT_FALSE(actions::parse_key_sequence("a ctrl+!"));

  EXPECT_EQ(error_of("key", jsonx::dump(jsonx::Json{{"text", repeat("a ", 21)}})), "Unknown key.");
  EXPECT_EQ(error_of("key", R"({"text": ""})"), "Unknown key.");
  EXPECT_EQ(error_of("key", "{}"), "key needs text.");
  EXPECT_EQ(error_of("hold_key", "{}"), "hold_key needs text.");
  auto k = parsed_as<actions::Key>("key", R"({"text": "cmd+c"})");
  EXPECT_EQ(k.text, "cmd+c");
  EXPECT_EQ(k.combos, (std::vector<KeyCombo>{key('c', kSuper)}));

  auto split = actions::split_combos("a ctrl+! b");
  ASSERT_EQ(split.size(), 3u);
  EXPECT_TRUE(split[0] && !split[1] && split[2]);
}

TEST(ActionProperties, TablesOfTheVariants) {
  struct Case {
    const char* tool;
    const char* args;
    bool acting;
    int level;
    const char* log;
  };
  const Case cases[] = {
      {"screenshot", "{}", false, 0, "app"},
      {"cursor_position", "{}", false, 0, "app"},
      {"wait", "{}", false, 0, "app"},
      {"zoom", R"({"region": [0, 0, 10, 10]})", false, 0, "app"},
      {"mouse_move", R"({"coordinate": [1, 1]})", true, 0, "app"},
      {"left_click", "{}", true, 1, "click"},
      {"left_mouse_down", "{}", true, 1, "click"},
      {"left_mouse_up", "{}", true, 1, "click"},
      {"left_click_drag", R"({"start_coordinate": [1, 1], "coordinate": [2, 2]})", true, 1, "drag"},
      {"scroll", R"({"scroll_direction": "up"})", true, 0, "scroll"},
      {"type", R"({"text": "x"})", true, 1, "type"},
      {"key", R"({"text": "x"})", true, 1, "key"},
      {"hold_key", R"({"text": "x"})", true, 1, "key"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    auto a = parse(c.tool, c.args);
    ASSERT_TRUE(a) << c.tool << ": " << a.error();
    EXPECT_EQ(a->index(), index++) << c.tool;
    EXPECT_EQ(actions::is_acting(*a), c.acting) << c.tool;
    EXPECT_EQ(actions::base_level(*a), c.level) << c.tool;
    EXPECT_EQ(actions::log_kind(*a), c.log) << c.tool;
  }
}

TEST(ActionPoints, MappingAndPointerUse) {
  const actions::ScreenGeometry g{100, 50, 1512, 982, 1280, 831};
  auto pts = actions::screen_points({{640, 415.5}, {0, 0}}, g);
  EXPECT_DOUBLE_EQ(pts[0].x, 640.0 * 1512 / 1280 + 100);
  EXPECT_DOUBLE_EQ(pts[0].y, 415.5 * 982 / 831 + 50);
  EXPECT_EQ(pts[1], (actions::Point{100, 50}));

  int asked = 0;
  auto pointer = [&] {
    ++asked;
    return actions::Point{7, 8};
  };
  ComputerAction drag = actions::LeftClickDrag{{10, 20}, {30, 40}};
  EXPECT_EQ(actions::action_points(drag), (std::vector<actions::Point>{{10, 20}, {30, 40}}));
  EXPECT_EQ(actions::action_point(drag, g, pointer), actions::screen_points({{10, 20}}, g)[0]);
  EXPECT_EQ(asked, 0);

  ComputerAction click = actions::Click{};
  EXPECT_TRUE(actions::checks_pointer(click));
  EXPECT_EQ(actions::action_point(click, g, pointer), (actions::Point{7, 8}));
  EXPECT_EQ(asked, 1);
  ComputerAction placed = actions::Click{actions::Point{1, 1}};
  EXPECT_FALSE(actions::checks_pointer(placed));
  EXPECT_FALSE(actions::checks_pointer(ComputerAction{actions::Wait{}}));
  EXPECT_FALSE(actions::action_point(ComputerAction{actions::Type{"x"}}, g, pointer));
  EXPECT_EQ(asked, 1);
}

TEST(ActionPoints, CopyShortcut) {
  struct Case {
    const char* text;
    bool copy;
  };
  const Case cases[] = {{"cmd+c", true},   {"cmd+x", true},   {"cmd+shift+c", true}, {"fn+cmd+x", true},
                        {"a cmd+c", true}, {"ctrl+c", false}, {"cmd+alt+c", false},  {"cmd+v", false},
                        {"c", false},      {"cmd", false}};
  for (const auto& c : cases) {
    auto combos = *actions::parse_key_sequence(c.text);
    EXPECT_EQ(actions::is_copy_shortcut(computer::profile::scene_profile(), actions::Key{combos, c.text}), c.copy) << c.text;
    EXPECT_EQ(actions::is_copy_shortcut(computer::profile::scene_profile(), actions::HoldKey{combos, c.text, 0}), c.copy) << c.text;
  }
  EXPECT_FALSE(actions::is_copy_shortcut(computer::profile::scene_profile(), actions::Type{"cmd+c"}));
}

TEST(ActionSteps, TypeKeyAndHold) {
  auto steps = actions::describe_keys(actions::Type{"ab\tcd\r\n"});
  const KeyCombo tab = key(KeyId::Tab);
  const KeyCombo ret = key(KeyId::Return);
  EXPECT_EQ(steps, (std::vector<ActionStep>{ActionStep::of_text("ab"), ActionStep::key(tab), ActionStep::of_text("cd"),
                                            ActionStep::key(ret), ActionStep::key(ret)}));

  steps = actions::describe_keys(actions::Type{"abcdefghijklmnopqrst"});
  EXPECT_EQ(steps, (std::vector<ActionStep>{ActionStep::of_text("abcdefghijklmnop"), ActionStep::of_text("qrst")}));

  // An emoji at UTF-16 units 15 and 16 would make 17: it starts the next step whole.
  const std::string emoji = "\xF0\x9F\x98\x80";
  steps = actions::describe_keys(actions::Type{repeat("a", 15) + emoji + "b"});
  EXPECT_EQ(steps, (std::vector<ActionStep>{ActionStep::of_text(repeat("a", 15)), ActionStep::of_text(emoji + "b")}));
  steps = actions::describe_keys(actions::Type{repeat("a", 14) + emoji});
  EXPECT_EQ(steps, (std::vector<ActionStep>{ActionStep::of_text(repeat("a", 14) + emoji)}));

  auto combos = *actions::parse_key_sequence("ctrl+a b");
  EXPECT_EQ(actions::describe_keys(actions::Key{combos, "ctrl+a b"}),
            (std::vector<ActionStep>{ActionStep::key(combos[0]), ActionStep::key(combos[1])}));
  EXPECT_EQ(actions::describe_keys(actions::HoldKey{combos, "ctrl+a b", 10}).size(), 2u);
  EXPECT_TRUE(actions::describe_keys(actions::Wait{}).empty());
}

TEST(ActionChars, CharsOfChords) {
  struct Case {
    const char* chord;
    std::optional<char32_t> ch;
  };
  const Case cases[] = {
      {"shift+1", char32_t{1}},
      {"cmd+c", U'\t'},
      {"down", std::nullopt},
      {"backspace", actions::kEraseMark},
      {"fn+backspace", actions::kEraseMark},
      {"shift+backspace", U'\t'},
      {"A", U'A'},
      {"a", U'a'},
      {"space", U' '},
      {"return", U'\t'},
      {"f5", U'\t'},
      {"ctrl+shift+home", std::nullopt},
      {"shift", std::nullopt},
      {"5", U'5'},
      {"delete", U'\t'},
      {"fn+q", U'q'},
  };
  for (const auto& c : cases) EXPECT_EQ(actions::char_of_combo(*actions::parse_combo(c.chord)), c.ch) << c.chord;
  EXPECT_EQ(actions::char_of_key(*actions::parse_combo("return")), std::nullopt);

  EXPECT_EQ(actions::apply_chars("abc", {actions::kEraseMark, U'd'}), "abd");
  EXPECT_EQ(actions::apply_chars("", {actions::kEraseMark, U'x'}), "x");
  EXPECT_EQ(actions::apply_chars("a\xC3\xA9", {actions::kEraseMark}), "a");  // a whole character goes
  EXPECT_EQ(actions::chars_of_keys(*actions::parse_key_sequence("a down b")), (std::vector<char32_t>{U'a', U'b'}));
}

TEST(ActionChars, OwnTextKeepsTheLast48) {
  computer::TypedText typed;
  for (const auto& step : actions::describe_keys(actions::Type{repeat("0123456789", 6)}))
    actions::record_typed(step, typed);
  EXPECT_EQ(typed.own_text, repeat("0123456789", 6).substr(12));
  actions::record_typed(ActionStep::key(*actions::parse_combo("backspace")), typed);
  actions::record_typed(ActionStep::key(*actions::parse_combo("ctrl+c")), typed);
  EXPECT_EQ(typed.own_text, repeat("0123456789", 6).substr(12, 47) + "\t");
  // Characters, not bytes.
  const std::string e = "\xC3\xA9";
  actions::record_typed(ActionStep::of_text(repeat(e, 50)), typed);
  EXPECT_EQ(typed.own_text, repeat(e, 48));
}

TEST(ActionLabels, Chords) {
  auto labels = [](const char* text) {
    auto combos = *actions::parse_key_sequence(text);
    std::string joined;
    for (const auto& l : actions::combo_labels(combos, text)) joined += (joined.empty() ? "" : " ") + l;
    return joined;
  };
  EXPECT_EQ(labels("ctrl+shift+tab cmd+v"), "⌃⇧⇥ ⌘V");
  EXPECT_EQ(labels("alt+Up esc Return space backspace delete"), "⌥↑ Esc ↩ Space ⌫ ⌦");
  EXPECT_EQ(labels("fn+f5 shift T"), "f5 ⇧ ⇧T");
  EXPECT_EQ(labels("cmd+Page_Down"), "⌘Page_Down");
  // A chord ending on "+" still shows the key it presses.
  EXPECT_EQ(labels("ctrl++ +"), "⌃⇧+ ⇧+");
}
