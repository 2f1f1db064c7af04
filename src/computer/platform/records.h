// The plain values the desktop seam and everything above it share: an app as the platform names
// it, and a rectangle. Nothing here depends on the shell.
#pragma once

#include <string>

namespace computer {

// An app as the platform reports it: its app id and its name. `claimed_id`: another app its window
// says it is (on X11 the window's class, which any program can set), where that differs from the
// id; empty when none. The id is the app; the rules that a claim could make stricter (a chat app's
// unnamed field, a writing app's Return) judge the app by both. Two records are the same app by
// their id and name.
struct RunningApp {
  std::string id;
  std::string name;
  std::string claimed_id{};
  bool operator==(const RunningApp& o) const { return id == o.id && name == o.name; }
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace computer
