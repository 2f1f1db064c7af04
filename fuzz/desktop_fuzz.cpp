// The simulated desktop's control lines, one per line of the input, answered by one driver
// desktop; after every scene that is accepted, the hit test and the platform's view at a few
// points, which walk the scene's element tree.
#include <cstdint>
#include <string_view>

#include "computer/sim/control.h"
#include "util/json.h"

using jsonx::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static computer::sim::DriverDesktop driver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto line = jsonx::parse_record(text.substr(at, end - at));
    at = end + 1;
    if (!line) continue;
    // A wall-clock scene would make pauses take real time.
    if (line->is_object() && line->contains("scene") && (*line)["scene"].is_object())
      (*line)["scene"]["clock"] = "virtual";
    auto answer = computer::sim::desktop_control(driver, *line);
    if (answer && line->is_object() && line->contains("scene")) {
      for (double x : {0.0, 5.0, 150.0, 420.0, 1000.0}) {
        for (double y : {0.0, 5.0, 150.0, 365.0, 700.0})
          (void)computer::sim::desktop_control(driver, Json{{"view", {{"x", x}, {"y", y}}}});
      }
    }
  }
  return 0;
}
