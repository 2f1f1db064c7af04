#include "computer/sim/control.h"

#include <cmath>
#include <functional>
#include <map>

#include "computer/ops/ops.h"
#include "computer/sim/scene_input.h"
#include "computer/sim/spelling_tables.h"

namespace computer::sim {

using jsonx::Json;

// ---- the switchable clock ------------------------------------------------------------------------

std::uint64_t SwitchClock::now_ms() { return is_virtual() ? virtual_.now_ms() : platform::system_clock().now_ms(); }

std::chrono::steady_clock::time_point SwitchClock::monotonic() {
  return is_virtual() ? virtual_.monotonic() : platform::system_clock().monotonic();
}

void SwitchClock::sleep(std::chrono::milliseconds duration) {
  if (is_virtual())
    virtual_.sleep(duration);
  else
    platform::system_clock().sleep(duration);
}

namespace {

// ---- the scene protocol's spellings of accessibility ---------------------------------------------
//
// The scenes model another system's accessibility API, and their lines spell its names: roles as
// "AXTextField", questions as attribute names, failures as its error numbers. The simulated
// desktop holds the neutral terms; these tables are the only place the two meet.

// Role and subrole spellings. A spelling no row has reads as a role the rules do not name
// (Role::Other), which the view spells "other"; no role at all is the empty spelling.
constexpr std::pair<Role, std::string_view> kRoleSpellings[] = {
    {Role::Absent, ""},
    {Role::Unknown, "AXUnknown"},
    {Role::Other, "other"},
    {Role::Application, "AXApplication"},
    {Role::Window, "AXWindow"},
    {Role::Group, "AXGroup"},
    {Role::ScrollArea, "AXScrollArea"},
    {Role::SplitGroup, "AXSplitGroup"},
    {Role::WebArea, "AXWebArea"},
    {Role::Toolbar, "AXToolbar"},
    {Role::Button, "AXButton"},
    {Role::MenuButton, "AXMenuButton"},
    {Role::PopUpButton, "AXPopUpButton"},
    {Role::CheckBox, "AXCheckBox"},
    {Role::RadioButton, "AXRadioButton"},
    {Role::Link, "AXLink"},
    {Role::Slider, "AXSlider"},
    {Role::TextField, "AXTextField"},
    {Role::TextArea, "AXTextArea"},
    {Role::SecureText, "AXSecureTextField"},
    {Role::SearchField, "AXSearchField"},
    {Role::ComboBox, "AXComboBox"},
    {Role::Menu, "AXMenu"},
    {Role::MenuBar, "AXMenuBar"},
    {Role::MenuBarItem, "AXMenuBarItem"},
    {Role::MenuItem, "AXMenuItem"},
    {Role::StatusItem, "AXMenuExtra"},
    {Role::TabList, "AXTabGroup"},
    {Role::Tab, "AXTabButton"},
    {Role::List, "AXList"},
    {Role::Table, "AXTable"},
    {Role::Row, "AXRow"},
    {Role::Cell, "AXCell"},
    {Role::Image, "AXImage"},
    {Role::StaticText, "AXStaticText"},
};

// The attribute name of each question: in `attrs`, in `faults` and in the read log. An attribute
// no row names is asked by no question: accepted in a scene, and never read.
constexpr std::pair<Question, std::string_view> kQuestionSpellings[] = {
    {Question::FocusedApp, "AXFocusedApplication"},
    {Question::FocusedElement, "AXFocusedUIElement"},
    {Question::ElementAtPoint, "AXElementAtPosition"},
    {Question::Role, "AXRole"},
    {Question::Subrole, "AXSubrole"},
    {Question::Title, "AXTitle"},
    {Question::Description, "AXDescription"},
    {Question::Value, "AXValue"},
    {Question::Help, "AXHelp"},
    {Question::SelectedRange, "AXSelectedTextRange"},
    {Question::Selected, "AXSelected"},
    {Question::Children, "AXChildren"},
    {Question::Parent, "AXParent"},
    {Question::Window, "AXWindow"},
    {Question::DefaultButton, "AXDefaultButton"},
    {Question::FocusedWindow, "AXFocusedWindow"},
    {Question::MenuBar, "AXMenuBar"},
    {Question::WebEngine, "AXManualAccessibility"},
    {Question::WebEngineFallback, "AXEnhancedUserInterface"},
};

// A fault's error number. Any number no row has is a failure of no particular kind.
constexpr std::pair<ReadFailure, std::int32_t> kFailureCodes[] = {
    {ReadFailure::Unanswered, -25204},    // cannot complete
    {ReadFailure::Unsupported, -25205},   // attribute unsupported
    {ReadFailure::Unset, -25212},         // no value
    {ReadFailure::Inaccessible, -25208},  // not implemented: the app offers no accessibility
};

// The toolkit as the view spells it.
constexpr std::pair<platform::Toolkit, std::string_view> kToolkitSpellings[] = {
    {platform::Toolkit::Absent, ""},
    {platform::Toolkit::Native, "AppKit"},
    {platform::Toolkit::Web, "web"},
    {platform::Toolkit::Java, "Java"},
};

Role role_named(std::string_view spelling) { return value_of(kRoleSpellings, spelling).value_or(Role::Other); }
std::optional<Question> question_named(std::string_view attribute) { return value_of(kQuestionSpellings, attribute); }

ReadFailure failure_of_code(std::int32_t code) { return value_of(kFailureCodes, code).value_or(ReadFailure::Invalid); }

using platform::WindowKind;

// ---- a window's kind as the scene protocol spells it ---------------------------------------------

// Scenes give a window the layer and owner name of another system's window list. A window whose
// listed owner (its own `owner`, else its app's name) is kSystemOwner is the desktop's own, any
// other an app's; its kind is the first row that takes its layer. A kind is given back (the view)
// as its row's usual layer, so a layer that only a range takes comes back as that usual one.
constexpr std::string_view kSystemOwner = "Window Server";

struct LayerRow {
  WindowKind kind;
  bool system;
  std::int64_t lowest, highest, usual;
};
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
constexpr LayerRow kLayers[] = {
    {WindowKind::Normal, false, 0, 0, 0},
    {WindowKind::Menu, false, 101, 101, 101},
    {WindowKind::Floating, false, 1, kHighest, 3},
    {WindowKind::Lowered, false, kLowest, -1, -1},
    {WindowKind::Panel, true, 24, 24, 24},
    {WindowKind::SystemOverlay, true, 26, kHighest, 26},
    {WindowKind::System, true, kLowest, kHighest, 25},
};

WindowKind kind_of_layer(std::int64_t layer, bool system) {
  for (const LayerRow& row : kLayers)
    if (row.system == system && layer >= row.lowest && layer <= row.highest) return row.kind;
  return system ? WindowKind::System : WindowKind::Normal;
}

std::int64_t layer_of_kind(WindowKind kind) {
  for (const LayerRow& row : kLayers)
    if (row.kind == kind) return row.usual;
  return 0;
}

// Reads a control value, keeping the first thing wrong with it (with where it is) and answering
// harmless defaults from then on, so a reader can go through a whole object without checking
// after every field.
class Reader {
 public:
  std::optional<std::string> error;

  void fail(const std::string& path, const std::string& what) {
    if (!error) error = path + " " + what;
  }

  // The object's fields, refusing keys it does not know.
  bool object(const Json& v, const std::string& path, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) {
      fail(path, "must be an object");
      return false;
    }
    for (const auto& [k, unused] : v.items()) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
        fail(path, "has an unknown key \"" + k + "\"");
        return false;
      }
    }
    return true;
  }

  double number(const Json& v, const std::string& path) {
    if (!v.is_number()) {
      fail(path, "must be a number");
      return 0;
    }
    const double d = v.get<double>();
    if (!std::isfinite(d)) fail(path, "must be a finite number");
    return std::isfinite(d) ? d : 0;
  }

  // An integer in [lo, hi], read without rounding.
  std::int64_t integer(const Json& v, const std::string& path, std::int64_t lo, std::int64_t hi) {
    std::int64_t out = 0;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(hi)) return fail(path, "is out of range"), 0;
      out = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
    } else {
      return fail(path, "must be a whole number"), 0;
    }
    if (out < lo || out > hi) return fail(path, "is out of range"), 0;
    return out;
  }

  std::string text(const Json& v, const std::string& path) {
    if (!v.is_string()) return fail(path, "must be a string"), std::string();
    return v.get<std::string>();
  }

  bool boolean(const Json& v, const std::string& path) {
    if (!v.is_boolean()) return fail(path, "must be true or false"), false;
    return v.get<bool>();
  }

  std::optional<std::string> optional_text(const Json& o, std::string_view key, const std::string& path) {
    if (!o.contains(key) || o[key].is_null()) return std::nullopt;
    return text(o[key], path + "." + std::string(key));
  }

  // Calls `each` with every element of an array.
  void array(const Json& v, const std::string& path, const std::function<void(const Json&, const std::string&)>& each) {
    if (!v.is_array()) return fail(path, "must be an array");
    for (std::size_t i = 0; i < v.size() && !error; ++i) each(v[i], path + "[" + std::to_string(i) + "]");
  }

  std::vector<std::string> strings(const Json& v, const std::string& path) {
    std::vector<std::string> out;
    array(v, path, [&](const Json& e, const std::string& p) { out.push_back(text(e, p)); });
    return out;
  }

  Rect rect(const Json& v, const std::string& path) {
    if (!object(v, path, {"x", "y", "width", "height"})) return {};
    Rect r;
    for (auto [key, slot] : {std::pair{"x", &r.x}, {"y", &r.y}, {"width", &r.width}, {"height", &r.height}}) {
      if (!v.contains(key))
        fail(path, std::string("needs \"") + key + "\"");
      else
        *slot = number(v[key], path + "." + key);
    }
    return r;
  }

  Rgb color(const Json& v, const std::string& path) {
    const std::string s = text(v, path);
    if (error) return {};
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    bool ok = s.size() == 7 && s[0] == '#';
    for (std::size_t i = 1; ok && i < 7; ++i) ok = hex(s[i]) >= 0;
    if (!ok) return fail(path, "must be a colour \"#rrggbb\""), Rgb{};
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(hex(s[i]) * 16 + hex(s[i + 1])); };
    return {byte(1), byte(3), byte(5)};
  }

  TextRange range(const Json& v, const std::string& path) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    if (v.is_array()) {
      if (v.size() != 2) return fail(path, "must be [location, length]"), TextRange{};
      return {integer(v[0], path + "[0]", lo, hi), integer(v[1], path + "[1]", lo, hi)};
    }
    if (!object(v, path, {"location", "length"})) return {};
    if (!v.contains("location") || !v.contains("length"))
      return fail(path, "needs \"location\" and \"length\""), TextRange{};
    return {integer(v["location"], path + ".location", lo, hi), integer(v["length"], path + ".length", lo, hi)};
  }

  // An attribute value: text, true/false, a number, null, or {"ref"}, {"refs"}, {"range"},
  // {"rect"}, {"other"}. A role's text is its spelling; a number, null, a rectangle and another
  // type are values no question takes.
  SimAttr attr(const Json& v, const std::string& path, std::optional<Question> question) {
    if (v.is_null()) return {Untyped{}};
    if (v.is_string()) {
      if (question == Question::Role || question == Question::Subrole) return {role_named(v.get<std::string>())};
      return {v.get<std::string>()};
    }
    if (v.is_boolean()) return {v.get<bool>()};
    if (v.is_number()) return number(v, path), SimAttr{Untyped{}};
    if (!v.is_object() || v.size() != 1)
      return fail(path,
                  "must be text, true, false, a number, null or one of {\"ref\"}, {\"refs\"}, {\"range\"}, {\"rect\"}, "
                  "{\"other\"}"),
             SimAttr{};
    if (v.contains("ref")) return {Ref{text(v["ref"], path + ".ref")}};
    if (v.contains("refs")) return {Refs{strings(v["refs"], path + ".refs")}};
    if (v.contains("range")) return {range(v["range"], path + ".range")};
    if (v.contains("rect")) return rect(v["rect"], path + ".rect"), SimAttr{Untyped{}};
    if (v.contains("other")) return text(v["other"], path + ".other"), SimAttr{Untyped{}};
    return fail(path, "has an unknown kind of value"), SimAttr{};
  }

  std::map<Question, SimAttr> attrs(const Json& v, const std::string& path) {
    std::map<Question, SimAttr> out;
    if (!v.is_object()) return fail(path, "must be an object"), out;
    for (const auto& [k, a] : v.items()) {
      const std::optional<Question> question = question_named(k);
      SimAttr value = attr(a, path + "." + k, question);
      if (question) out[*question] = std::move(value);
    }
    return out;
  }

  Pid pid(const Json& v, const std::string& path) {
    return static_cast<Pid>(integer(v, path, std::numeric_limits<Pid>::min(), std::numeric_limits<Pid>::max()));
  }

  std::uint32_t u32(const Json& v, const std::string& path) {
    return static_cast<std::uint32_t>(integer(v, path, 0, std::numeric_limits<std::uint32_t>::max()));
  }

  // A window of the scene `s`, whose apps are read already; `layer` when the window gives none.
  SimWindow window(const Json& v, const std::string& path, Scene& s, std::int64_t layer = 0) {
    SimWindow w;
    if (!object(v, path,
                {"number", "pid", "title", "layer", "x", "y", "width", "height", "alpha", "color", "owner",
                 "clickThrough"})) {
      return w;
    }
    for (const char* need : {"number", "pid", "x", "y", "width", "height"})
      if (!v.contains(need)) fail(path, std::string("needs \"") + need + "\"");
    if (error) return w;
    w.number = u32(v["number"], path + ".number");
    w.pid = pid(v["pid"], path + ".pid");
    w.bounds = {number(v["x"], path + ".x"), number(v["y"], path + ".y"), number(v["width"], path + ".width"),
                number(v["height"], path + ".height")};
    if (v.contains("title")) w.title = text(v["title"], path + ".title");
    if (v.contains("layer")) layer = integer(v["layer"], path + ".layer", kLowest, kHighest);
    if (v.contains("alpha") && !v["alpha"].is_null()) w.alpha = number(v["alpha"], path + ".alpha");
    if (v.contains("color")) w.color = color(v["color"], path + ".color");
    w.owner = optional_text(v, "owner", path);
    const SimApp* app = s.app(w.pid);
    const std::optional<std::string>& listed_owner = w.owner ? w.owner : app ? app->name : std::nullopt;
    w.kind = kind_of_layer(layer, listed_owner == kSystemOwner);
    if (v.contains("clickThrough")) w.click_through = boolean(v["clickThrough"], path + ".clickThrough");
    return w;
  }

  SimApp app(const Json& v, const std::string& path) {
    SimApp a;
    if (!object(v, path, {"pid", "id", "name", "exe", "bundle", "frameworks", "regular", "attrs"})) return a;
    if (!v.contains("pid")) return fail(path, "needs \"pid\""), a;
    a.pid = pid(v["pid"], path + ".pid");
    a.id = optional_text(v, "id", path);
    a.name = optional_text(v, "name", path);
    if (v.contains("exe")) a.exe = text(v["exe"], path + ".exe");
    if (v.contains("bundle")) a.bundle = text(v["bundle"], path + ".bundle");
    if (v.contains("frameworks")) a.frameworks = strings(v["frameworks"], path + ".frameworks");
    if (v.contains("regular")) a.regular = boolean(v["regular"], path + ".regular");
    if (v.contains("attrs")) a.attrs = attrs(v["attrs"], path + ".attrs");
    return a;
  }

  SimElement element(const Json& v, const std::string& path) {
    SimElement e;
    if (!object(v, path,
                {"name", "pid", "window", "role", "subrole", "title", "description", "value", "help", "selection",
                 "bounds", "children", "focused", "focusable", "selected", "defaultButton", "attrs"})) {
      return e;
    }
    if (!v.contains("name") || !v.contains("pid")) return fail(path, "needs \"name\" and \"pid\""), e;
    e.name = text(v["name"], path + ".name");
    if (e.name == "system" || e.name.starts_with("app:")) fail(path + ".name", "is reserved");
    e.pid = pid(v["pid"], path + ".pid");
    if (v.contains("window") && !v["window"].is_null()) e.window = u32(v["window"], path + ".window");
    if (v.contains("role")) e.role = role_named(text(v["role"], path + ".role"));
    if (v.contains("subrole")) e.subrole = role_named(text(v["subrole"], path + ".subrole"));
    e.title = optional_text(v, "title", path);
    e.description = optional_text(v, "description", path);
    e.value = optional_text(v, "value", path);
    e.help = optional_text(v, "help", path);
    if (v.contains("selection") && !v["selection"].is_null()) e.selection = range(v["selection"], path + ".selection");
    if (v.contains("bounds") && !v["bounds"].is_null()) e.bounds = rect(v["bounds"], path + ".bounds");
    if (v.contains("children")) e.children = strings(v["children"], path + ".children");
    if (v.contains("focused")) e.focused = boolean(v["focused"], path + ".focused");
    if (v.contains("focusable")) e.focusable = boolean(v["focusable"], path + ".focusable");
    if (v.contains("selected") && !v["selected"].is_null()) e.selected = boolean(v["selected"], path + ".selected");
    e.default_button = optional_text(v, "defaultButton", path);
    if (v.contains("attrs")) e.attrs = attrs(v["attrs"], path + ".attrs");
    return e;
  }

  ReadFault fault(const Json& v, const std::string& path, bool with_place) {
    ReadFault f;
    if (with_place) {
      if (!object(v, path, {"element", "attribute", "code", "timeout", "late"})) return f;
    } else if (!object(v, path, {"code", "timeout", "late"})) {
      return f;
    }
    if (v.contains("timeout")) f.timeout = boolean(v["timeout"], path + ".timeout");
    if (v.contains("late")) f.late = platform::Millis(integer(v["late"], path + ".late", 0, 60000));
    if (v.contains("code"))
      f.failure = failure_of_code(static_cast<std::int32_t>(integer(v["code"], path + ".code", INT32_MIN, INT32_MAX)));
    else if (!f.timeout && !f.late)
      fail(path, "needs \"code\", \"timeout\": true or \"late\"");
    return f;
  }

  ChordReaction chord(const Json& v, const std::string& path, Scene& s) {
    ChordReaction r;
    if (!object(v, path, {"pid", "modifiers", "key", "do", "app", "menu", "select"})) return r;
    if (!v.contains("key") || !v.contains("do")) return fail(path, "needs \"key\" and \"do\""), r;
    if (v.contains("pid") && !v["pid"].is_null()) r.pid = pid(v["pid"], path + ".pid");
    if (v.contains("modifiers"))
      r.modifiers = scene_input::modifiers_of_bits(
          static_cast<std::uint32_t>(integer(v["modifiers"], path + ".modifiers", 0, 31)));
    r.key = scene_input::key_of_code(static_cast<std::uint16_t>(integer(v["key"], path + ".key", 0, 65535)));
    const std::string what = text(v["do"], path + ".do");
    if (what == "copy")
      r.action = Reaction::Copy;
    else if (what == "cut")
      r.action = Reaction::Cut;
    else if (what == "paste")
      r.action = Reaction::Paste;
    else if (what == "quit")
      r.action = Reaction::Quit;
    else if (what == "menu")
      r.action = Reaction::OpenMenu;
    else if (what == "raise")
      r.action = Reaction::Raise;
    else
      fail(path + ".do", "must be one of copy, cut, paste, quit, menu, raise");
    if (r.action == Reaction::Raise) {
      if (!v.contains("app"))
        fail(path, "needs \"app\" (a pid) to raise");
      else
        r.other = pid(v["app"], path + ".app");
    }
    if (v.contains("menu")) r.menu = window(v["menu"], path + ".menu", s, layer_of_kind(WindowKind::Menu));
    r.select = optional_text(v, "select", path);
    return r;
  }

  // The scene's `locked`: null is a desktop without a login-session record, which cannot tell;
  // the record's form is locked when its screen is, or when the session is not on the console.
  std::optional<bool> locked(const Json& v, const std::string& path) {
    if (v.is_null()) return std::nullopt;
    if (v.is_boolean()) return v.get<bool>();
    if (!object(v, path, {"screenLocked", "onConsole"})) return false;
    const auto key = [&](const char* name) -> std::optional<bool> {
      if (!v.contains(name) || v[name].is_null()) return std::nullopt;
      return boolean(v[name], path + "." + name);
    };
    const std::optional<bool> screen_locked = key("screenLocked");
    const std::optional<bool> on_console = key("onConsole");
    return screen_locked == true || on_console == false;
  }
};

void read_faults(Reader& r, const Json& v, Scene& s) {
  const std::string path = "scene.faults";
  if (!r.object(v, path, {"ax", "hit", "posts", "tap", "capture", "slow"})) return;
  if (v.contains("slow")) s.slow_reads = platform::Millis(r.integer(v["slow"], path + ".slow", 0, 60000));
  if (v.contains("ax")) {
    r.array(v["ax"], path + ".ax", [&](const Json& f, const std::string& p) {
      ReadFault fault = r.fault(f, p, true);
      if (!f.contains("element") || !f.contains("attribute")) return r.fail(p, "needs \"element\" and \"attribute\"");
      std::string element = r.text(f["element"], p + ".element");
      if (auto question = question_named(r.text(f["attribute"], p + ".attribute")))
        s.read_faults[{std::move(element), *question}] = fault;
    });
  }
  if (v.contains("hit") && !v["hit"].is_null()) s.hit_fault = r.fault(v["hit"], path + ".hit", false);
  if (v.contains("posts")) {
    r.array(v["posts"], path + ".posts", [&](const Json& n, const std::string& p) {
      s.failing_posts.insert(static_cast<std::uint64_t>(r.integer(n, p, 1, std::numeric_limits<std::int64_t>::max())));
    });
  }
  if (v.contains("tap")) s.refuse_tap = r.text(v["tap"], path + ".tap") == "refuse";
  if (v.contains("capture")) {
    const Json& c = v["capture"];
    const std::string p = path + ".capture";
    if (r.object(c, p, {"unsupported", "contentTimeout", "contentNull", "imageTimeout", "imageNull"})) {
      for (auto [key, slot] : {std::pair{"unsupported", &s.capture.unsupported},
                               {"contentTimeout", &s.capture.content_timeout},
                               {"contentNull", &s.capture.content_null},
                               {"imageTimeout", &s.capture.image_timeout},
                               {"imageNull", &s.capture.image_null}}) {
        if (c.contains(key)) *slot = r.boolean(c[key], p + "." + key);
      }
    }
  }
}

// The hit test walks `children` down from each top element, so the tree must not lead back to an
// element it passed (a name stands for the first element of that name, as in the walk).
void refuse_cycles(Reader& r, const std::vector<SimElement>& elements) {
  std::map<std::string_view, std::size_t> first;
  for (std::size_t i = 0; i < elements.size(); ++i) first.emplace(elements[i].name, i);
  enum : std::uint8_t { unseen, on_path, done };
  std::vector<std::uint8_t> state(elements.size(), unseen);
  // Depth first without recursion: each frame is an element and how many of its children were
  // taken.
  std::vector<std::pair<std::size_t, std::size_t>> path;
  for (std::size_t root = 0; root < elements.size() && !r.error; ++root) {
    if (state[root] != unseen) continue;
    state[root] = on_path;
    path.push_back({root, 0});
    while (!path.empty()) {
      auto& [at, next] = path.back();
      const auto& children = elements[at].children;
      if (next == children.size()) {
        state[at] = done;
        path.pop_back();
        continue;
      }
      const std::string& child = children[next++];
      auto found = first.find(child);
      if (found == first.end() || state[found->second] == done) continue;
      if (state[found->second] == on_path) {
        r.fail("scene.elements[" + std::to_string(at) + "].children",
               "lead back to \"" + child + "\": the element tree has a cycle");
        return;
      }
      state[found->second] = on_path;
      path.push_back({found->second, 0});
    }
  }
}

// The clock settings of a scene line, read apart because they go to the clock, not the scene.
struct ClockSetting {
  std::optional<bool> use_virtual;
  std::optional<std::uint64_t> now;
};

std::expected<std::pair<Scene, ClockSetting>, std::string> read_scene(const Json& v) {
  Reader r;
  Scene s;
  ClockSetting clock;
  const std::string path = "scene";
  if (!r.object(v, path,
                {"displays", "apps", "front", "ownPid", "windows", "elements", "pointer", "clipboard", "locked",
                 "permissions", "clock", "now", "chords", "faults", "paths", "profile"})) {
    return std::unexpected(*r.error);
  }
  if (v.contains("displays")) {
    r.array(v["displays"], path + ".displays", [&](const Json& d, const std::string& p) {
      if (!r.object(d, p, {"id", "x", "y", "width", "height", "scale"})) return;
      platform::Display disp;
      if (!d.contains("id")) return r.fail(p, "needs \"id\"");
      disp.id = r.u32(d["id"], p + ".id");
      Json bounds = Json::object();
      for (const char* k : {"x", "y", "width", "height"})
        if (d.contains(k)) bounds[k] = d[k];
      disp.bounds = r.rect(bounds, p);
      if (d.contains("scale")) {
        disp.scale = r.number(d["scale"], p + ".scale");
        if (!(disp.scale > 0)) r.fail(p + ".scale", "must be above 0");
      }
      s.displays.push_back(disp);
    });
  }
  if (v.contains("apps"))
    r.array(v["apps"], path + ".apps", [&](const Json& a, const std::string& p) { s.apps.push_back(r.app(a, p)); });
  if (v.contains("front") && !v["front"].is_null()) s.front = r.pid(v["front"], path + ".front");
  if (v.contains("ownPid")) s.own_pid = r.pid(v["ownPid"], path + ".ownPid");
  if (v.contains("windows"))
    r.array(v["windows"], path + ".windows",
            [&](const Json& w, const std::string& p) { s.windows.push_back(r.window(w, p, s)); });
  if (v.contains("elements"))
    r.array(v["elements"], path + ".elements",
            [&](const Json& e, const std::string& p) { s.elements.push_back(r.element(e, p)); });
  refuse_cycles(r, s.elements);
  if (v.contains("pointer")) {
    if (r.object(v["pointer"], path + ".pointer", {"x", "y"})) {
      if (!v["pointer"].contains("x") || !v["pointer"].contains("y"))
        r.fail(path + ".pointer", "needs \"x\" and \"y\"");
      else
        s.pointer = {r.number(v["pointer"]["x"], path + ".pointer.x"),
                     r.number(v["pointer"]["y"], path + ".pointer.y")};
    }
  }
  if (v.contains("clipboard")) {
    const Json& c = v["clipboard"];
    const std::string p = path + ".clipboard";
    if (r.object(c, p, {"text", "count", "types"})) {
      s.clipboard.text = r.optional_text(c, "text", p);
      if (c.contains("count"))
        s.clipboard.change_count = r.integer(c["count"], p + ".count", std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max());
      if (c.contains("types")) s.clipboard.types = r.strings(c["types"], p + ".types");
    }
  }
  if (v.contains("locked")) s.locked = r.locked(v["locked"], path + ".locked");
  if (v.contains("permissions")) {
    const Json& p = v["permissions"];
    if (r.object(p, path + ".permissions", {"accessibility", "screenRecording"})) {
      if (p.contains("accessibility"))
        s.permissions.accessibility = r.boolean(p["accessibility"], path + ".permissions.accessibility");
      if (p.contains("screenRecording"))
        s.permissions.screen_recording = r.boolean(p["screenRecording"], path + ".permissions.screenRecording");
    }
  }
  if (v.contains("clock")) {
    const std::string c = r.text(v["clock"], path + ".clock");
    if (c == "virtual")
      clock.use_virtual = true;
    else if (c == "real")
      clock.use_virtual = false;
    else
      r.fail(path + ".clock", "must be \"virtual\" or \"real\"");
  }
  if (v.contains("profile")) {
    const std::string name = r.text(v["profile"], path + ".profile");
    if (name == "linux")
      s.profile = &profile::linux_profile();
    else if (name == "scene")
      s.profile = &profile::scene_profile();
    else
      r.fail(path + ".profile", "must be \"scene\" or \"linux\"");
  }
  if (v.contains("now"))
    clock.now =
        static_cast<std::uint64_t>(r.integer(v["now"], path + ".now", 0, std::numeric_limits<std::int64_t>::max()));
  if (v.contains("chords"))
    r.array(v["chords"], path + ".chords",
            [&](const Json& c, const std::string& p) { s.chords.push_back(r.chord(c, p, s)); });
  if (v.contains("faults")) read_faults(r, v["faults"], s);
  if (v.contains("paths")) {
    for (auto& p : r.strings(v["paths"], path + ".paths")) s.paths.insert(std::move(p));
  }
  if (r.error) return std::unexpected(*r.error);
  return std::pair{std::move(s), clock};
}

Json app_json(const std::optional<RunningApp>& a) {
  if (!a) return nullptr;
  return Json{{"id", a->id}, {"name", a->name}};
}

Json rect_json(const Rect& r) { return Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

Json target_json(const ops::PointTarget& t) {
  static constexpr std::array<std::string_view, 6> kNames = {"app", "menuBar", "menu", "own", "nothing", "unknown"};
  return Json{{"kind", kNames[static_cast<std::size_t>(t.kind)]}, {"app", app_json(t.app)}};
}

template <class T>
Json optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

Json element_json(const std::optional<ops::ElementInfo>& e) {
  if (!e) return nullptr;
  return Json{{"role", spelling_of(kRoleSpellings, e->role)},
              {"subrole", spelling_of(kRoleSpellings, e->subrole)},
              {"app", app_json(e->app)},
              {"label", optional_json(e->label)}};
}

Json focus_json(const std::optional<ops::FocusInfo>& f) {
  if (!f) return "unknown";
  Json sel = nullptr;
  if (f->selection) sel = Json::array({f->selection->location, f->selection->length});
  return Json{{"role", spelling_of(kRoleSpellings, f->role)},
              {"subrole", spelling_of(kRoleSpellings, f->subrole)},
              {"toolkit", spelling_of(kToolkitSpellings, f->toolkit)},
              {"app", app_json(f->app)},
              {"elementApp", app_json(f->element_app)},
              {"label", optional_json(f->label)},
              {"defaultButton", optional_json(f->default_button)},
              {"value", optional_json(f->value)},
              {"selection", sel}};
}

// What the platform operations see of the desktop now.
Json view_json(platform::Desktop& d, const std::optional<platform::Point>& at) {
  Json windows = Json::array();
  for (const auto& w : ops::window_list(d)) {
    windows.push_back(Json{{"number", w.number},
                           {"pid", w.pid},
                           {"owner", w.owner},
                           {"title", w.name},
                           {"layer", layer_of_kind(w.kind)},
                           {"bounds", rect_json(w.bounds)}});
  }
  const auto clip = ops::clipboard(d);
  const auto pointer = ops::pointer_location(d);
  Json out{{"front", app_json(ops::frontmost_app(d))},
           {"windows", windows},
           {"focus", focus_json(ops::focused_element(d))},
           {"menuOpen", ops::menu_open(d)},
           {"locked", ops::screen_locked(d)},
           {"pointer", Json{{"x", pointer.x}, {"y", pointer.y}}},
           {"clipboard",
            Json{{"text", optional_json(clip.text)}, {"count", clip.change_count}, {"concealed", clip.concealed}}}};
  if (at) {
    out["target"] = target_json(ops::target_at(d, at->x, at->y));
    out["windowAt"] = optional_json(ops::window_at(d, at->x, at->y));
    out["element"] = element_json(ops::element_at(d, at->x, at->y));
  }
  return out;
}

}  // namespace

std::expected<Scene, std::string> scene_from_json(const Json& value) {
  TV_TRY(read, read_scene(value));
  return std::move(read.first);
}

std::expected<UserInput, std::string> event_from_json(const Json& v) {
  Reader r;
  scene_input::SceneEvent e;
  const std::string path = "user";
  if (!r.object(
          v, path,
          {"kind", "type", "button", "clickState", "modifiers", "x", "y", "keyCode", "text", "scrollY", "scrollX"})) {
    return std::unexpected(*r.error);
  }
  e.kind = v.contains("kind") ? r.text(v["kind"], path + ".kind") : std::string();
  if (e.kind != "mouse" && e.kind != "key" && e.kind != "text" && e.kind != "scroll")
    r.fail(path + ".kind", "must be one of mouse, key, text, scroll");
  if (v.contains("type")) e.type = static_cast<std::uint32_t>(r.integer(v["type"], path + ".type", 0, 255));
  // The type alone says which button: the field is read for its range only.
  if (v.contains("button")) (void)r.integer(v["button"], path + ".button", 0, 31);
  if (v.contains("clickState")) e.click_state = r.integer(v["clickState"], path + ".clickState", 0, 1000);
  if (v.contains("modifiers"))
    e.modifiers = static_cast<std::uint32_t>(r.integer(v["modifiers"], path + ".modifiers", 0, 31));
  if (v.contains("x")) e.point.x = r.number(v["x"], path + ".x");
  if (v.contains("y")) e.point.y = r.number(v["y"], path + ".y");
  if (v.contains("keyCode"))
    e.key_code = static_cast<std::uint16_t>(r.integer(v["keyCode"], path + ".keyCode", 0, 65535));
  if (v.contains("text")) e.text = r.text(v["text"], path + ".text");
  if (v.contains("scrollY"))
    e.scroll_y = static_cast<std::int32_t>(r.integer(v["scrollY"], path + ".scrollY", -1000, 1000));
  if (v.contains("scrollX"))
    e.scroll_x = static_cast<std::int32_t>(r.integer(v["scrollX"], path + ".scrollX", -1000, 1000));
  if (r.error) return std::unexpected(*r.error);
  return scene_input::user_input(e);
}

Json posted_json(const std::vector<PostedRecord>& posted) {
  Json out = Json::array();
  for (const auto& p : posted) {
    Json line = scene_input::posted_json(p.event);
    line["time"] = p.time_ms;
    out.push_back(std::move(line));
  }
  return out;
}

Json reads_json(const std::vector<ReadRecord>& reads) {
  Json out = Json::array();
  for (const auto& r : reads)
    out.push_back(Json{{"element", r.element}, {"attribute", spelling_of(kQuestionSpellings, r.question)}});
  return out;
}

std::expected<Json, std::string> desktop_control(DriverDesktop& driver, const Json& value) {
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected("desktop takes one of scene, posted, reads, user, advance, view");
  }
  const std::string key = value.begin().key();
  const Json& v = value.begin().value();
  if (key == "scene") {
    TV_TRY(read, read_scene(v));
    auto& [scene, clock] = read;
    if (clock.use_virtual) driver.clock.use_virtual(*clock.use_virtual);
    if (clock.now) driver.clock.virtual_clock().set(*clock.now);
    driver.desktop.set_scene(std::move(scene));
    return Json{{"ok", true}};
  }
  if (key == "posted") {
    if (v != true) return std::unexpected("posted takes true");
    std::uint64_t dropped = 0;
    Json out{{"posted", posted_json(driver.desktop.take_posted(&dropped))}};
    if (dropped > 0) out["dropped"] = dropped;
    return out;
  }
  if (key == "reads") {
    if (v != true) return std::unexpected("reads takes true");
    std::uint64_t dropped = 0;
    Json out{{"reads", reads_json(driver.desktop.take_reads(&dropped))}};
    if (dropped > 0) out["dropped"] = dropped;
    return out;
  }
  if (key == "user") {
    // Every event is read before any is delivered, so a bad list delivers nothing.
    std::vector<UserInput> events;
    const Json list = v.is_array() ? v : Json::array({v});
    for (const auto& e : list) {
      TV_TRY(ev, event_from_json(e));
      events.push_back(std::move(ev));
    }
    for (const auto& e : events) driver.desktop.user_input(e);
    return Json{{"ok", true}, {"queued", driver.desktop.pending_watch_events()}};
  }
  if (key == "advance") {
    if (!v.is_number_unsigned()) return std::unexpected("advance takes a whole number of milliseconds");
    // A cap far beyond any test keeps the clock from wrapping.
    const std::uint64_t ms = std::min<std::uint64_t>(v.get<std::uint64_t>(), 1'000'000'000'000ULL);
    driver.clock.virtual_clock().advance(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    return Json{{"ok", true}, {"now", driver.clock.now_ms()}};
  }
  if (key == "view") {
    std::optional<platform::Point> at;
    if (!v.is_boolean() || !v.get<bool>()) {
      Reader r;
      if (r.object(v, "view", {"x", "y"})) {
        if (!v.contains("x") || !v.contains("y"))
          r.fail("view", "needs \"x\" and \"y\"");
        else
          at = platform::Point{r.number(v["x"], "view.x"), r.number(v["y"], "view.y")};
      }
      if (r.error) return std::unexpected(*r.error);
    }
    return Json{{"view", view_json(driver.desktop, at)}};
  }
  return std::unexpected("desktop takes one of scene, posted, reads, user, advance, view");
}

}  // namespace computer::sim
