#include "computer/sim/scene_input.h"

#include <algorithm>
#include <initializer_list>
#include <variant>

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

struct KeyRow {
  std::uint16_t code;
  Key key;
};

// The ANSI layout's key codes; the keys it lacks are numbered from 4097.
constexpr KeyRow kKeys[] = {
    {0, ch('a')},         {1, ch('s')},       {2, ch('d')},           {3, ch('f')},           {4, ch('h')},
    {5, ch('g')},         {6, ch('z')},       {7, ch('x')},           {8, ch('c')},           {9, ch('v')},
    {11, ch('b')},        {12, ch('q')},      {13, ch('w')},          {14, ch('e')},          {15, ch('r')},
    {16, ch('y')},        {17, ch('t')},      {18, ch('1')},          {19, ch('2')},          {20, ch('3')},
    {21, ch('4')},        {22, ch('6')},      {23, ch('5')},          {24, ch('=')},          {25, ch('9')},
    {26, ch('7')},        {27, ch('-')},      {28, ch('8')},          {29, ch('0')},          {30, ch(']')},
    {31, ch('o')},        {32, ch('u')},      {33, ch('[')},          {34, ch('i')},          {35, ch('p')},
    {36, Key::Return},    {37, ch('l')},      {38, ch('j')},          {39, ch('\'')},         {40, ch('k')},
    {41, ch(';')},        {42, ch('\\')},     {43, ch(',')},          {44, ch('/')},          {45, ch('n')},
    {46, ch('m')},        {47, ch('.')},      {48, Key::Tab},         {49, Key::Space},       {50, ch('`')},
    {51, Key::Backspace}, {53, Key::Escape},  {54, Key::SuperRight},  {55, Key::SuperLeft},   {56, Key::ShiftLeft},
    {57, Key::CapsLock},  {58, Key::AltLeft}, {59, Key::CtrlLeft},    {60, Key::ShiftRight},  {61, Key::AltRight},
    {62, Key::CtrlRight}, {64, key_f(17)},    {71, Key::NumLock},     {76, Key::KeypadEnter}, {96, key_f(5)},
    {97, key_f(6)},       {98, key_f(7)},     {99, key_f(3)},         {100, key_f(8)},        {101, key_f(9)},
    {103, key_f(11)},     {106, key_f(16)},   {107, Key::ScrollLock}, {109, key_f(10)},       {111, key_f(12)},
    {113, Key::Pause},    {114, Key::Insert}, {115, Key::Home},       {116, Key::PageUp},     {117, Key::Delete},
    {118, key_f(4)},      {119, Key::End},    {120, key_f(2)},        {121, Key::PageDown},   {122, key_f(1)},
    {123, Key::Left},     {124, Key::Right},  {125, Key::Down},       {126, Key::Up},         {131, Key::Launcher},
    {160, Key::Overview}, {4097, Key::Print}, {4098, Key::Menu},      {4099, key_f(13)},      {4100, key_f(14)},
    {4101, key_f(15)},    {4102, key_f(18)},  {4103, key_f(19)},      {4104, key_f(20)},      {4105, key_f(21)},
    {4106, key_f(22)},    {4107, key_f(23)},  {4108, key_f(24)},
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

struct ButtonRow {
  std::uint32_t button;
  MouseButton mouse_button;
};

constexpr ButtonRow kButtons[] = {{0, MouseButton::Left}, {1, MouseButton::Right}, {2, MouseButton::Middle}};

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

std::uint32_t button_number(MouseButton b) {
  for (const ButtonRow& r : kButtons)
    if (r.mouse_button == b) return r.button;
  return 0;
}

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

std::optional<Key> key_of_code(std::uint16_t code) {
  for (const KeyRow& r : kKeys)
    if (r.code == code) return r.key;
  return std::nullopt;
}

std::uint16_t code_of_key(Key key) {
  for (const KeyRow& r : kKeys)
    if (r.key == key) return r.code;
  return 0xFFFF;  // not reached: every key has a row
}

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
