// The element at a screen point: the point as a window's elements are asked about it, and the
// search under an element by extents where the toolkit's own lookup stops. Internal to the X11
// desktop.
#pragma once

#include <cstdint>
#include <optional>

#include "computer/x11/atspi_common.h"
#include "computer/x11/hit_search.h"

namespace computer::x11::atspi {

using x11::AskedPoint;

class Points {
 public:
  explicit Points(bus::Connection& connection) : bus(connection) {}

  std::optional<AskedPoint> point_in_window(const Ref& window, const Rect& frame, double x, double y, Deadline d);
  bus::Got<Ref> descendant_at(const Ref& start, AskedPoint p, Deadline d);

 private:
  bus::Connection& bus;
};

}  // namespace computer::x11::atspi
