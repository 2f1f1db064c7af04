// The scene protocol's input numbers at the driver's edge: posted events printed as the protocol
// spells them, the user's events read into the simulated desktop's own, and the key and modifier
// tables both ways.
#include <gtest/gtest.h>

#include "computer/sim/control.h"
#include "computer/sim/scene_input.h"

namespace {

using namespace computer::sim;
using computer::platform::ButtonEvent;
using computer::platform::Key;
using computer::platform::KeyEvent;
using computer::platform::Modifier;
using computer::platform::Modifiers;
using computer::platform::MouseButton;
using computer::platform::PointerMove;
using computer::platform::ScrollEvent;
using jsonx::Json;

constexpr std::int64_t kTag = 0x54564D52;

// A posted line, every field in the answer's order: the ones given, the rest at their defaults.
Json line(const Json& fields) {
  Json j{{"kind", fields.at("kind")},
         {"type", fields.at("type")},
         {"button", 0},
         {"clickState", 0},
         {"modifiers", 0},
         {"x", 0.0},
         {"y", 0.0},
         {"keyCode", 0},
         {"text", ""},
         {"scrollY", 0},
         {"scrollX", 0},
         {"tag", kTag}};
  for (const auto& [k, v] : fields.items()) j[k] = v;
  return j;
}

TEST(SceneInput, PostedEventsPrintAsTheProtocolSpellsThem) {
  struct Row {
    PostedInput event;
    Json want;
  };
  const Row rows[] = {
      {PointerMove{.to = {150, 120}}, line({{"kind", "mouse"}, {"type", 5}, {"x", 150.0}, {"y", 120.0}})},
      {PointerMove{.to = {1, 2}, .drag = true}, line({{"kind", "mouse"}, {"type", 6}, {"x", 1.0}, {"y", 2.0}})},
      {ButtonEvent{.button = MouseButton::Left, .down = true, .clicks = 2, .at = {3, 4}},
       line({{"kind", "mouse"}, {"type", 1}, {"clickState", 2}, {"x", 3.0}, {"y", 4.0}})},
      {ButtonEvent{.button = MouseButton::Left, .down = false, .clicks = 1},
       line({{"kind", "mouse"}, {"type", 2}, {"clickState", 1}})},
      {ButtonEvent{.button = MouseButton::Right, .down = true, .clicks = 1},
       line({{"kind", "mouse"}, {"type", 3}, {"button", 1}, {"clickState", 1}})},
      {ButtonEvent{.button = MouseButton::Right, .down = false}, line({{"kind", "mouse"}, {"type", 4}, {"button", 1}})},
      {ButtonEvent{.button = MouseButton::Middle, .down = true, .clicks = 1, .modifiers = Modifier::Shift},
       line({{"kind", "mouse"}, {"type", 25}, {"button", 2}, {"clickState", 1}, {"modifiers", 8}})},
      {ButtonEvent{.button = MouseButton::Middle, .down = false},
       line({{"kind", "mouse"}, {"type", 26}, {"button", 2}})},
      {KeyEvent{.key = Key::Return, .down = true, .modifiers = Modifier::Super | Modifier::Shift},
       line({{"kind", "key"}, {"type", 10}, {"keyCode", 36}, {"modifiers", 9}})},
      {KeyEvent{.key = Key{'a'}, .down = false, .modifiers = Modifier::Ctrl | Modifier::Alt | Modifier::Fn},
       line({{"kind", "key"}, {"type", 11}, {"keyCode", 0}, {"modifiers", 22}})},
      {KeyEvent{.key = Key::Print}, line({{"kind", "key"}, {"type", 10}, {"keyCode", 4097}})},
      {TextStroke{"h\xC3\xA9", true}, line({{"kind", "text"}, {"type", 10}, {"text", "h\xC3\xA9"}})},
      {TextStroke{"x", false}, line({{"kind", "text"}, {"type", 11}, {"text", "x"}})},
      {ScrollEvent{.vertical = -1, .horizontal = 0, .modifiers = Modifier::Super, .at = {5, 6}},
       line({{"kind", "scroll"}, {"type", 22}, {"modifiers", 1}, {"x", 5.0}, {"y", 6.0}, {"scrollY", -1}})},
  };
  for (const Row& r : rows) EXPECT_EQ(scene_input::posted_json(r.event), r.want) << r.want.dump();
  // The answer adds each event's time.
  const Json answer = posted_json(std::vector<PostedRecord>{PostedRecord{PointerMove{.to = {1, 1}}, 42}});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["time"], 42);
  EXPECT_EQ(answer[0]["tag"], kTag);
}

TEST(SceneInput, UserEventsReadAsTheDesktopsOwn) {
  struct Row {
    const char* json;
    UserInput want;
  };
  const Row rows[] = {
      {R"({"kind": "mouse", "x": 3, "y": 4})", PointerMove{.to = {3, 4}}},
      {R"({"kind": "mouse", "type": 1, "x": 3, "y": 4, "clickState": 2, "modifiers": 2})",
       ButtonEvent{.button = MouseButton::Left, .down = true, .clicks = 2, .modifiers = Modifier::Ctrl, .at = {3, 4}}},
      {R"({"kind": "mouse", "type": 4})", ButtonEvent{.button = MouseButton::Right, .down = false}},
      {R"({"kind": "mouse", "type": 26, "button": 7})", ButtonEvent{.button = MouseButton::Middle, .down = false}},
      {R"({"kind": "mouse", "type": 27, "x": 1})", PointerMove{.to = {1, 0}, .drag = true}},
      {R"({"kind": "mouse", "type": 10, "x": 1})", PointerMove{.to = {1, 0}}},  // not a mouse type: a move
      {R"({"kind": "key", "keyCode": 53})", KeyEvent{.key = Key::Escape, .down = true}},
      {R"({"kind": "key", "type": 11, "keyCode": 9, "modifiers": 1})",
       KeyEvent{.key = Key{'v'}, .down = false, .modifiers = Modifier::Super}},
      {R"({"kind": "key", "type": 12, "modifiers": 8})", ModifiersChanged{Modifier::Shift}},
      {R"({"kind": "key", "keyCode": 10})", UnnamedKey{.down = true}},
      {R"({"kind": "text", "text": "hi"})", TextStroke{"hi", true}},
      {R"({"kind": "text", "type": 11, "text": "hi"})", TextStroke{"hi", false}},
      {R"({"kind": "scroll", "scrollY": 2, "scrollX": -1, "x": 9})",
       ScrollEvent{.vertical = 2, .horizontal = -1, .at = {9, 0}}},
  };
  for (const Row& r : rows) {
    auto got = event_from_json(*jsonx::parse_record(r.json));
    ASSERT_TRUE(got) << r.json << ": " << got.error();
    EXPECT_EQ(*got, r.want) << r.json;
  }
}

// Whatever a key or modifier set goes out as, it reads back as itself.
TEST(SceneInput, KeysAndModifiersRoundTrip) {
  for (auto k = static_cast<int>(Key::Return); k <= static_cast<int>(Key::Launcher); ++k) {
    const Key key = static_cast<Key>(k);
    EXPECT_EQ(scene_input::key_of_code(scene_input::code_of_key(key)), key) << k;
  }
  for (char32_t c = 0x20; c < 0x7f; ++c) {
    if (auto key = computer::platform::char_key(c)) {
      EXPECT_EQ(scene_input::key_of_code(scene_input::code_of_key(*key)), key) << static_cast<char>(c);
    }
  }
  for (std::uint32_t bits = 0; bits < 32; ++bits)
    EXPECT_EQ(scene_input::bits_of_modifiers(scene_input::modifiers_of_bits(bits)), bits);
  // The protocol's own spellings of a few keys, as its scenes and tests write them.
  EXPECT_EQ(scene_input::key_of_code(0), Key{'a'});
  EXPECT_EQ(scene_input::key_of_code(49), Key::Space);
  EXPECT_EQ(scene_input::key_of_code(51), Key::Backspace);
  EXPECT_EQ(scene_input::key_of_code(117), Key::Delete);
  EXPECT_EQ(scene_input::key_of_code(4098), Key::Menu);
  EXPECT_FALSE(scene_input::key_of_code(10));
  EXPECT_EQ(scene_input::modifiers_of_bits(1 | 4), Modifier::Super | Modifier::Alt);
}

}  // namespace
