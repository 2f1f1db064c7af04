// The search for the element under a point below an element the app's own lookup stopped at, and
// what a press on a picture inside an item reaches.
//
// A toolkit's own lookup (AT-SPI's GetAccessibleAtPoint) is a hint, never the last word: GTK 4
// answers only with elements it has already handed out on the bus, so on a view nobody has walked
// it answers none over every file icon. None from the toolkit therefore starts our own search,
// which asks every showing element of a level whether it holds the point, long lists and grids
// included (GTK 4 lists every row or tile it keeps: 641 tiles for a folder of 2,000 files), all at
// once and within the call's time. What it did not see is "cannot complete", never "nothing
// there".
#pragma once

#include <cstdint>
#include <string_view>

#include "computer/x11/atspi_bus.h"

namespace computer::x11 {

// A point as a window's elements are asked about it: in screen coordinates, or in the window's
// own where the toolkit knows no screen position.
struct AskedPoint {
  std::int32_t x = 0, y = 0;
  bus::Coords coords = bus::Coords::Screen;
};

// How many levels a search under a point goes down.
inline constexpr int kMaxHitDepth = 32;

// The deepest of the showing descendants of `start` whose extents hold the point, the last in the
// toolkit's order among equally deep ones (drawn above the others); none when no descendant holds
// it. Level by level: whether each element of a level holds the point is asked at once, then the
// states of those that do, then their children. Children of a tab are looked at whatever the
// tab's own extents: those are the tab's label, its page lies outside them (roles are asked of
// levels of up to 200 elements, and of every child of a tab list). `shown` is the state that says
// an element shows in its app (GTK 4 says only "visible"). A failure when not every element that
// could hold the point was seen.
bus::Got<bus::Ref> descendant_at(bus::Connection& bus, const bus::Ref& start, AskedPoint p, unsigned shown,
                                 bus::Deadline d);

// Whether a name is only a GTK widget class's name ("GtkImage", "GtkPicture"): GTK 4 gives an
// element with no name of its own the name of its widget's class (a button holding only an icon
// is named for its image's class), which labels nothing.
bool is_gtk_class_name(std::string_view name);

// The item a picture or a box is drawn for: when `hit` is an image or icon without children, or a
// panel or filler, with no name of its own (`gtk4`: a GTK class name is none) and not focusable,
// whose ancestors up to a table cell, list item, tree item or table row are only unnamed panels,
// fillers and unnamed items, the first labelled item (a file manager's tile holds its file's icon
// and name so), else the first item (a font viewer's tile is labelled only by what it shows). A
// press on the picture or between the item's parts is a press on the item, which its label tells.
// None otherwise: the element is then judged as what it is. A failure when a read did not answer.
bus::Got<bus::Ref> item_of_part(bus::Connection& bus, const bus::Ref& hit, bool gtk4, bus::Deadline d);

}  // namespace computer::x11
