// One computer_act call as the page sends it: the tool name up to the first line feed, then the
// arguments text, parsed for a 1280 x 800 screenshot; the chord readers over the whole input;
// and, for a parsed action, what the executor derives from it before posting.
#include <cstdint>
#include <string_view>

#include "computer/actions.h"
#include "computer/computer.h"

namespace act = computer::actions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)act::parse_combo(text);
  (void)act::split_combos(text);
  if (auto combos = act::parse_key_sequence(text)) {
    if (combos->empty() || combos->size() > act::kMaxCombos) __builtin_trap();
    (void)act::combo_labels(*combos, text);
    (void)act::chars_of_keys(*combos);
  }

  const std::size_t nl = text.find('\n');
  const std::string_view tool = nl == std::string_view::npos ? std::string_view("computer") : text.substr(0, nl);
  const std::string_view args = nl == std::string_view::npos ? text : text.substr(nl + 1);
  auto action = act::parse_action(tool, args, 1280, 800);
  if (!action) return 0;
  (void)act::base_level(*action);
  (void)act::log_kind(*action);
  (void)act::is_copy_shortcut(computer::profile::linux_profile(), *action);
  (void)act::is_copy_shortcut(computer::profile::scene_profile(), *action);
  // Every point the action names is inside the screenshot.
  for (const auto& p : act::action_points(*action)) {
    if (!(p.x >= 0 && p.x < 1280 && p.y >= 0 && p.y < 800)) __builtin_trap();
  }
  const act::ScreenGeometry geometry{0, 0, 2560, 1600, 1280, 800};
  (void)act::screen_points(act::action_points(*action), geometry);
  computer::TypedText typed;
  for (const auto& step : act::describe_keys(*action)) {
    (void)act::chars_of_input(step);
    act::record_typed(step, typed);
  }
  return 0;
}
