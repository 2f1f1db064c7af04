// The plain values the desktop seam and everything above it share: an app as the platform names
// it, and a rectangle. Nothing here depends on the shell.
#pragma once

#include <string>

namespace computer {

// An app as the platform reports it: its app id and its name.
struct RunningApp {
  std::string id;
  std::string name;
  bool operator==(const RunningApp&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace computer
