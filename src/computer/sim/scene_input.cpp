#include "computer/sim/scene_input.h"

#include <algorithm>
#include <initializer_list>
#include <variant>

#include "computer/sim/spelling_tables.h"

namespace computer::sim::scene_input {
namespace {

using jsonx::Json;
using platform::Key;
using platform::key_f;
using platform::Modifier;
using platform::Modifiers;
using platform::MouseButton;

// What this program's events carry in the "posted" answer, so a test can tell them from the user's.
constexpr std::int64_t kOwnInputTag = 0x54564D52;  // "TVMR"

constexpr Key ch(char c) { return static_cast<Key>(c); }

// The ANSI layout's key codes; the keys it lacks are numbered from 4097.
constexpr std::pair<Key, std::uint16_t> kKeys[] = {
    {ch('a'), 0},         {ch('s'), 1},       {ch('d'), 2},           {ch('f'), 3},           {ch('h'), 4},
    {ch('g'), 5},         {ch('z'), 6},       {ch('x'), 7},           {ch('c'), 8},           {ch('v'), 9},
    {ch('b'), 11},        {ch('q'), 12},      {ch('w'), 13},          {ch('e'), 14},          {ch('r'), 15},
    {ch('y'), 16},        {ch('t'), 17},      {ch('1'), 18},          {ch('2'), 19},          {ch('3'), 20},
    {ch('4'), 21},        {ch('6'), 22},      {ch('5'), 23},          {ch('='), 24},          {ch('9'), 25},
    {ch('7'), 26},        {ch('-'), 27},      {ch('8'), 28},          {ch('0'), 29},          {ch(']'), 30},
    {ch('o'), 31},        {ch('u'), 32},      {ch('['), 33},          {ch('i'), 34},          {ch('p'), 35},
    {Key::Return, 36},    {ch('l'), 37},      {ch('j'), 38},          {ch('\''), 39},         {ch('k'), 40},
    {ch(';'), 41},        {ch('\\'), 42},     {ch(','), 43},          {ch('/'), 44},          {ch('n'), 45},
    {ch('m'), 46},        {ch('.'), 47},      {Key::Tab, 48},         {Key::Space, 49},       {ch('`'), 50},
    {Key::Backspace, 51}, {Key::Escape, 53},  {Key::SuperRight, 54},  {Key::SuperLeft, 55},   {Key::ShiftLeft, 56},
    {Key::CapsLock, 57},  {Key::AltLeft, 58}, {Key::CtrlLeft, 59},    {Key::ShiftRight, 60},  {Key::AltRight, 61},
    {Key::CtrlRight, 62}, {key_f(17), 64},    {Key::NumLock, 71},     {Key::KeypadEnter, 76}, {key_f(5), 96},
    {key_f(6), 97},       {key_f(7), 98},     {key_f(3), 99},         {key_f(8), 100},        {key_f(9), 101},
    {key_f(11), 103},     {key_f(16), 106},   {Key::ScrollLock, 107}, {key_f(10), 109},       {key_f(12), 111},
    {Key::Pause, 113},    {Key::Insert, 114}, {Key::Home, 115},       {Key::PageUp, 116},     {Key::Delete, 117},
    {key_f(4), 118},      {Key::End, 119},    {key_f(2), 120},        {Key::PageDown, 121},   {key_f(1), 122},
    {Key::Left, 123},     {Key::Right, 124},  {Key::Down, 125},       {Key::Up, 126},         {Key::Launcher, 131},
    {Key::Overview, 160}, {Key::Print, 4097}, {Key::Menu, 4098},      {key_f(13), 4099},      {key_f(14), 4100},
    {key_f(15), 4101},    {key_f(18), 4102},  {key_f(19), 4103},      {key_f(20), 4104},      {key_f(21), 4105},
    {key_f(22), 4106},    {key_f(23), 4107},  {key_f(24), 4108},
};

struct ModifierRow {
  std::uint32_t bit;
  Modifier modifier;
};

constexpr ModifierRow kModifiers[] = {
    {1, Modifier::Super},  // command
    {2, Modifier::Ctrl},   // control
    {4, Modifier::Alt},    // option
    {8, Modifier::Shift}, {16, Modifier::Fn},
};

enum class Shape : std::uint8_t { ButtonDown, ButtonUp, Move, Drag, KeyDown, KeyUp, ModifiersChanged, Scroll };

struct TypeRow {
  std::uint32_t type;
  Shape shape;
  MouseButton button;  // the buttons' rows and the drags'
};

// The event types; a drag of this program's is the left button's.
constexpr TypeRow kTypes[] = {
    {1, Shape::ButtonDown, MouseButton::Left},  {2, Shape::ButtonUp, MouseButton::Left},
    {3, Shape::ButtonDown, MouseButton::Right}, {4, Shape::ButtonUp, MouseButton::Right},
    {5, Shape::Move, MouseButton::Left},        {6, Shape::Drag, MouseButton::Left},
    {7, Shape::Drag, MouseButton::Right},       {10, Shape::KeyDown, MouseButton::Left},
    {11, Shape::KeyUp, MouseButton::Left},      {12, Shape::ModifiersChanged, MouseButton::Left},
    {22, Shape::Scroll, MouseButton::Left},     {25, Shape::ButtonDown, MouseButton::Middle},
    {26, Shape::ButtonUp, MouseButton::Middle}, {27, Shape::Drag, MouseButton::Middle},
};

constexpr std::pair<MouseButton, std::uint32_t> kButtons[] = {
    {MouseButton::Left, 0}, {MouseButton::Right, 1}, {MouseButton::Middle, 2}};

std::optional<TypeRow> type_row(std::uint32_t type) {
  for (const TypeRow& r : kTypes)
    if (r.type == type) return r;
  return std::nullopt;
}

std::uint32_t type_of(Shape shape, MouseButton button = MouseButton::Left) {
  for (const TypeRow& r : kTypes)
    if (r.shape == shape && r.button == button) return r.type;
  return 0;
}

std::uint32_t button_number(MouseButton b) { return spelling_of(kButtons, b); }

// Every field of a posted line, as the protocol lists them; the caller sets what its event has.
Json posted_line(std::string_view kind, std::uint32_t type) {
  return Json{{"kind", kind},
              {"type", type},
              {"button", std::uint32_t{0}},
              {"clickState", std::int64_t{0}},
              {"modifiers", std::uint32_t{0}},
              {"x", 0.0},
              {"y", 0.0},
              {"keyCode", std::uint16_t{0}},
              {"text", ""},
              {"scrollY", std::int32_t{0}},
              {"scrollX", std::int32_t{0}},
              {"tag", kOwnInputTag}};
}

}  // namespace

std::optional<Key> key_of_code(std::uint16_t code) { return value_of(kKeys, code); }

// 0xFFFF is never given: every key has a row.
std::uint16_t code_of_key(Key key) { return spelling_of(kKeys, key, std::uint16_t{0xFFFF}); }

Modifiers modifiers_of_bits(std::uint32_t bits) {
  Modifiers out;
  for (const ModifierRow& r : kModifiers)
    if (bits & r.bit) out |= r.modifier;
  return out;
}

std::uint32_t bits_of_modifiers(Modifiers modifiers) {
  std::uint32_t out = 0;
  for (const ModifierRow& r : kModifiers)
    if (modifiers.has(r.modifier)) out |= r.bit;
  return out;
}

UserInput user_input(const SceneEvent& e) {
  const Modifiers mods = modifiers_of_bits(e.modifiers);
  const std::optional<TypeRow> row = e.type ? type_row(*e.type) : std::nullopt;
  const auto shape_is = [&](std::initializer_list<Shape> shapes) {
    return row && std::find(shapes.begin(), shapes.end(), row->shape) != shapes.end();
  };
  // A type that is not one of the kind's reads as the kind's own first one: a move, a key-down,
  // typed text, a scroll line.
  if (e.kind == "mouse") {
    if (shape_is({Shape::ButtonDown, Shape::ButtonUp}))
      return platform::ButtonEvent{row->button, row->shape == Shape::ButtonDown, e.click_state, mods, e.point};
    return platform::PointerMove{e.point, shape_is({Shape::Drag})};
  }
  if (e.kind == "key") {
    if (shape_is({Shape::ModifiersChanged})) return ModifiersChanged{mods};
    const bool down = !shape_is({Shape::KeyUp});
    if (auto key = key_of_code(e.key_code)) return platform::KeyEvent{*key, down, mods};
    return UnnamedKey{down, mods};
  }
  if (e.kind == "text") return TextStroke{e.text, !shape_is({Shape::KeyUp})};
  return platform::ScrollEvent{e.scroll_y, e.scroll_x, mods, e.point};
}

Json posted_json(const PostedInput& event) {
  struct Line {
    Json operator()(const platform::PointerMove& m) const {
      Json j = posted_line("mouse", type_of(m.drag ? Shape::Drag : Shape::Move));
      j["x"] = m.to.x;
      j["y"] = m.to.y;
      return j;
    }
    Json operator()(const platform::ButtonEvent& b) const {
      Json j = posted_line("mouse", type_of(b.down ? Shape::ButtonDown : Shape::ButtonUp, b.button));
      j["button"] = button_number(b.button);
      j["clickState"] = b.clicks;
      j["modifiers"] = bits_of_modifiers(b.modifiers);
      j["x"] = b.at.x;
      j["y"] = b.at.y;
      return j;
    }
    Json operator()(const platform::KeyEvent& k) const {
      Json j = posted_line("key", type_of(k.down ? Shape::KeyDown : Shape::KeyUp));
      j["modifiers"] = bits_of_modifiers(k.modifiers);
      j["keyCode"] = code_of_key(k.key);
      return j;
    }
    Json operator()(const TextStroke& t) const {
      Json j = posted_line("text", type_of(t.down ? Shape::KeyDown : Shape::KeyUp));
      j["text"] = t.text;
      return j;
    }
    Json operator()(const platform::ScrollEvent& s) const {
      Json j = posted_line("scroll", type_of(Shape::Scroll));
      j["modifiers"] = bits_of_modifiers(s.modifiers);
      j["x"] = s.at.x;
      j["y"] = s.at.y;
      j["scrollY"] = s.vertical;
      j["scrollX"] = s.horizontal;
      return j;
    }
  };
  return std::visit(Line{}, event);
}

}  // namespace computer::sim::scene_input
