#include "computer/x11/hit_search.h"

#include <atspi/atspi.h>

#include <chrono>
#include <vector>

namespace computer::x11 {

namespace {

using bus::Fault;
using bus::Ref;

// How many elements one search under a point asks in all, and how many children of one element
// it takes: a long list or grid is asked whole (all its rows at once, one round trip), a longer one
// leaves the search unable to complete. The call's time bounds it first on a slow app.
constexpr int kHitSearchBudget = 8192;
constexpr std::size_t kMaxHitChildren = 4096;
// A level of at most this many elements is asked their roles along with the point.
constexpr std::size_t kShortLevel = 200;
// How many unnamed panels and fillers may lie between a picture and the item it is drawn for.
constexpr int kMaxPictureDepth = 8;

}  // namespace

bus::Got<Ref> descendant_at(bus::Connection& bus, const Ref& start, AskedPoint p, unsigned shown, bus::Deadline d) {
  // A level's elements with whether their parent is a tab list (AT-SPI's role numbers are known
  // of the parents looked into).
  std::vector<Ref> level;
  std::vector<bool> in_tab_list;
  bool whole = true;
  const auto add = [&](const bus::Got<std::vector<Ref>>& kids, bool tab_list) {
    if (!kids || kids->size() > kMaxHitChildren) {
      whole = false;
      return;
    }
    for (const Ref& c : *kids) {
      level.push_back(c);
      in_tab_list.push_back(tab_list);
    }
  };
  auto first = bus.children(start, d);
  if (!first && first.error() == Fault::Unsupported) return Ref{};
  add(first, false);
  Ref best;
  int budget = kHitSearchBudget;
  for (int depth = 1; !level.empty() && whole; ++depth) {
    if (std::chrono::steady_clock::now() >= d || static_cast<int>(level.size()) > budget)
      return std::unexpected(Fault::Failed);
    budget -= static_cast<int>(level.size());
    // Whether each holds the point, all at once; of a short level the roles too (a tab is looked
    // into wherever the point is), of a long one (a grid's tiles) only those in a tab list. Then
    // the states of those that hold the point or are tabs: only they can lead to it.
    const bool short_level = level.size() <= kShortLevel;
    std::vector<bus::Ask> asks(level.size(), {.point = std::pair{p.x, p.y}, .coords = p.coords});
    for (std::size_t i = 0; i < level.size(); ++i) asks[i].role = short_level || in_tab_list[i];
    const auto facts = bus.look_each(level, asks, d);
    std::vector<std::size_t> leads;
    for (std::size_t i = 0; i < level.size() && whole; ++i) {
      const bus::Facts& f = facts[i];
      if (!f.inside && f.inside.error() == Fault::Failed) whole = false;
      if (f.inside == true || f.role == std::uint32_t{ATSPI_ROLE_PAGE_TAB}) leads.push_back(i);
    }
    if (!whole) break;
    std::vector<Ref> asked;
    for (std::size_t i : leads) asked.push_back(level[i]);
    const auto states = bus.look(asked, {.states = true}, d);
    std::vector<Ref> open;
    std::vector<bool> open_tab_list;
    for (std::size_t k = 0; k < leads.size(); ++k) {
      const bus::Facts& f = facts[leads[k]];
      if (!states[k].states) {
        whole = false;
        break;
      }
      if (!states[k].states->has(shown)) continue;
      if (f.inside == true) best = level[leads[k]];
      // Deeper than we look: what lies below is not seen.
      if (depth >= kMaxHitDepth) {
        whole = false;
        break;
      }
      open.push_back(std::move(level[leads[k]]));
      open_tab_list.push_back(f.role == std::uint32_t{ATSPI_ROLE_PAGE_TAB_LIST});
    }
    if (!whole) break;
    level.clear();
    in_tab_list.clear();
    const auto kids = bus.look(open, {.children = true}, d);
    for (std::size_t k = 0; k < kids.size(); ++k) {
      if (!kids[k].children && kids[k].children.error() == Fault::Unsupported) continue;
      add(kids[k].children, open_tab_list[k]);
    }
  }
  if (!whole) return std::unexpected(Fault::Failed);
  return best;
}

bool is_gtk_class_name(std::string_view name) {
  if (name.size() < 4 || name.size() > 64 || !name.starts_with("Gtk") || name[3] < 'A' || name[3] > 'Z') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bus::Got<Ref> item_of_part(bus::Connection& bus, const Ref& hit, bool gtk4, bus::Deadline d) {
  const auto unnamed = [&](const bus::Got<std::string>& name) {
    return name && (name->empty() || (gtk4 && is_gtk_class_name(*name)));
  };
  const auto facts =
      bus.look({hit}, {.states = true, .role = true, .children = true, .parent = true, .name = true}, d)[0];
  if (!facts.role || !facts.states || !facts.name || !facts.parent) return std::unexpected(Fault::Failed);
  if (facts.states->has(ATSPI_STATE_FOCUSABLE) || !unnamed(facts.name)) return Ref{};
  switch (*facts.role) {
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      if (!facts.children) return std::unexpected(Fault::Failed);
      if (!facts.children->empty()) return Ref{};
      break;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER: break;
    default: return Ref{};
  }
  // The first labelled item above; else the first item, unlabelled (judged as one).
  Ref item;
  Ref at = *facts.parent;
  for (int depth = 0; depth < kMaxPictureDepth && at; ++depth) {
    const auto up = bus.look({at}, {.states = true, .role = true, .parent = true, .name = true}, d)[0];
    if (!up.role || !up.states || !up.name || !up.parent) return std::unexpected(Fault::Failed);
    if (up.states->has(ATSPI_STATE_DEFUNCT)) return Ref{};
    switch (*up.role) {
      case ATSPI_ROLE_PANEL:
      case ATSPI_ROLE_FILLER:
        if (!unnamed(up.name)) return item;
        at = *up.parent;
        continue;
      case ATSPI_ROLE_TABLE_CELL:
      case ATSPI_ROLE_LIST_ITEM:
      case ATSPI_ROLE_TREE_ITEM:
      case ATSPI_ROLE_TABLE_ROW:
        // An unnamed cell may be the frame of a named one within it, or hold one.
        if (!unnamed(up.name)) return at;
        if (!item) item = at;
        at = *up.parent;
        continue;
      default: return item;
    }
  }
  return item;
}

}  // namespace computer::x11
