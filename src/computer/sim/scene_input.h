// The scene protocol's numbers for input, translated to and from computer use's own keys,
// modifiers, buttons and events at the driver's JSON edge. The protocol numbers them as the system
// the scenes model does: event types, button 0/1/2, modifier bits (command 1, control 2, option 4,
// shift 8, fn 16) and the ANSI layout's key codes. One table per kind of value, read both ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "computer/sim/sim_desktop.h"
#include "util/json.h"

namespace computer::sim::scene_input {

// A key code of the protocol; none for a number no key of computer use has.
std::optional<platform::Key> key_of_code(std::uint16_t code);
std::uint16_t code_of_key(platform::Key key);

platform::Modifiers modifiers_of_bits(std::uint32_t bits);
std::uint32_t bits_of_modifiers(platform::Modifiers modifiers);

// One event of a "user" line as the protocol spells it.
struct SceneEvent {
  std::string kind{};  // "mouse", "key", "text" or "scroll"
  std::optional<std::uint32_t> type{};
  std::uint32_t modifiers = 0;
  std::int64_t click_state = 0;
  platform::Point point{};
  std::uint16_t key_code = 0;
  std::string text{};
  std::int32_t scroll_y = 0;
  std::int32_t scroll_x = 0;
};
UserInput user_input(const SceneEvent& event);

// One posted event as the "posted" answer lists it (without its time).
jsonx::Json posted_json(const PostedInput& event);

}  // namespace computer::sim::scene_input
