// The action checks on the simulated desktop: what must never slip through, the policy's levels,
// and the checks between the steps of a key or type action. Every refusal row also proves that
// nothing was posted.
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "computer/actions.h"
#include "computer/checks.h"
#include "computer/input.h"
#include "computer/ops/ops.h"
#include "computer/platform/call_desktop.h"
#include "computer/secrets.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "support/sim_scene.h"

namespace {

using namespace computer;
using namespace computer::actions;
using namespace computer::sim;
using ops::FocusInfo;
using namespace std::chrono_literals;

constexpr Pid kOwn = 100;
constexpr Pid kEdit = 101;
constexpr Pid kSlack = 102;
constexpr Pid kFinder = 103;
constexpr Pid kTerminal = 104;
constexpr Pid kNotes = 105;
constexpr Pid kHelper = 106;  // a process without an app id
constexpr Pid kServer = 50;

const RunningApp kEditApp{"com.apple.TextEdit", "TextEdit"};
const RunningApp kSlackApp{"com.tinyspeck.slackmacgap", "Slack"};
const RunningApp kFinderApp{"com.apple.finder", "Finder"};

using platform::WindowKind;
using testing_support::sim_app;
using testing_support::sim_element;
using testing_support::sim_window;

SimElement window_element(std::string name, Pid pid, std::uint32_t win, Rect bounds) {
  return sim_element(std::move(name), pid, win, Role::Window, bounds, "w");
}

// TextEdit (front), Slack and the Finder are the session's apps; Terminal is blocked; Notes is
// not in the session; one process has no app id; this program has a window of its own.
//   menu bar        0,0 1280x24
//   own window      1100,700 150x80
//   TextEdit  7     100,100 400x300: field (focused) 110,110; area 110,150; buttons at y 300 and 340
//   Slack     8     600,100 400x300: message field 610,110; unlabelled text 610,200
//   Finder    9     100,450 400x300: a file cell 110,460
//   Terminal 10     600,450 300x300
//   Notes    11     950,450 300x200
//   helper   13     950,680 100x80
Scene base_scene() {
  Scene s;
  s.own_pid = kOwn;
  s.displays = {{1, {0, 0, 1280, 800}, 1.0}};
  s.apps = {sim_app(kOwn, "eu.talvenmir.desktop", "Talvenmir"),
            sim_app(kEdit, kEditApp.id, "TextEdit"),
            sim_app(kSlack, kSlackApp.id, "Slack"),
            sim_app(kFinder, kFinderApp.id, "Finder"),
            sim_app(kTerminal, "com.apple.Terminal", "Terminal"),
            sim_app(kNotes, "com.apple.Notes", "Notes"),
            sim_app(kHelper, std::nullopt, "helper"),
            sim_app(kServer, std::nullopt, "Window Server")};
  s.front = kEdit;
  s.windows = {sim_window(1, kServer, {0, 0, 1280, 24}, WindowKind::Panel, "Menubar"),
               sim_window(12, kOwn, {1100, 700, 150, 80}),
               sim_window(7, kEdit, {100, 100, 400, 300}),
               sim_window(8, kSlack, {600, 100, 400, 300}),
               sim_window(9, kFinder, {100, 450, 400, 300}),
               sim_window(10, kTerminal, {600, 450, 300, 300}),
               sim_window(11, kNotes, {950, 450, 300, 200}),
               sim_window(13, kHelper, {950, 680, 100, 80})};
  SimElement field = sim_element("field", kEdit, 7, Role::TextField, {110, 110, 200, 24});
  field.value = "hello";
  field.focused = true;
  s.elements = {
      window_element("win7", kEdit, 7, {100, 100, 400, 300}),
      field,
      sim_element("area", kEdit, 7, Role::TextArea, {110, 150, 300, 100}),
      sim_element("send", kEdit, 7, Role::Button, {110, 300, 80, 30}, "Send"),
      sim_element("plain", kEdit, 7, Role::Button, {200, 300, 80, 30}),
      sim_element("static", kEdit, 7, Role::StaticText, {300, 300, 100, 30}, "hello there"),
      sim_element("image", kEdit, 7, Role::Image, {410, 300, 50, 30}),
      sim_element("kaufen", kEdit, 7, Role::Button, {110, 340, 80, 30}, "Kaufen"),
      sim_element("macro", kEdit, 7, Role::Button, {200, 340, 80, 30}, "Run Macro"),
      sim_element("popup", kEdit, 7, Role::PopUpButton, {300, 340, 80, 30}, "Zoom"),
      sim_element("group", kEdit, 7, Role::Group, {410, 340, 80, 30}),
      sim_element("format", kEdit, 7, Role::Button, {110, 260, 80, 30}, "Bold"),
      window_element("win8", kSlack, 8, {600, 100, 400, 300}),
      sim_element("message", kSlack, 8, Role::TextField, {610, 110, 300, 30}),
      sim_element("unlabelled", kSlack, 8, Role::StaticText, {610, 200, 100, 30}),
      window_element("win9", kFinder, 9, {100, 450, 400, 300}),
      sim_element("file", kFinder, 9, Role::Cell, {110, 460, 100, 20}, "report.txt"),
      window_element("win10", kTerminal, 10, {600, 450, 300, 300}),
      window_element("win11", kNotes, 11, {950, 450, 300, 200}),
  };
  s.clipboard = {5, {"public.utf8-plain-text"}, std::string("harmless words")};
  return s;
}

// The platform table over the simulated desktop, with the focus replaced where a scene cannot
// say it (a focus in another app than the one in front).
class TestPlatform final : public ops::ComputerPlatform {
 public:
  using ops::ComputerPlatform::ComputerPlatform;
  std::optional<std::optional<FocusInfo>> focus_override;
  std::optional<FocusInfo> focused_element() override {
    if (focus_override) return *focus_override;
    return ops::ComputerPlatform::focused_element();
  }
  std::expected<ops::FocusRoles, ops::FocusGap> focused_roles() override {
    if (!focus_override) return ops::ComputerPlatform::focused_roles();
    if (!*focus_override) return std::unexpected(ops::FocusGap::Focus);
    return ops::FocusRoles{(*focus_override)->role, (*focus_override)->subrole};
  }
};

struct Desk {
  explicit Desk(Scene s = base_scene()) : d(std::move(s), clock) {
    ctx.apps = {kEditApp, kSlackApp, kFinderApp};
    ctx.display = ScreenGeometry{0, 0, 1280, 800, 1280, 800};
    ctx.clipboard_count = 5;
  }

  CheckOutcome check(std::string_view tool, std::string_view args) {
    auto action = parse_action(tool, args, 1280, 800);
    EXPECT_TRUE(action.has_value()) << tool << " " << args;
    if (!action) return Refusal{};
    return check_action(p, *action, ctx, typed);
  }
  void front(Pid pid) {
    d.edit([&](Scene& s) { s.front = pid; });
  }
  void focus(std::string_view name) {
    d.edit([&](Scene& s) {
      const Pid pid = s.element(name)->pid;
      for (auto& e : s.elements)
        if (e.pid == pid) e.focused = e.name == name;
    });
  }

  VirtualClock clock{0};
  SimDesktop d;
  TestPlatform p{d};
  TypedText typed;
  ActionContext ctx;
};

// The outcome as one short line: "run 1", "approval 2", "app <id>", "refused <code> <class>",
// "never <code>".
std::string show(const CheckOutcome& o) {
  if (const auto* r = std::get_if<Run>(&o)) return "run " + std::to_string(r->level);
  if (const auto* a = std::get_if<NeedsApproval>(&o)) return "approval " + std::to_string(a->level);
  if (const auto* n = std::get_if<NeedsApp>(&o)) return "app " + n->app.id;
  if (const auto* r = std::get_if<Refusal>(&o)) return "refused " + r->code + " " + std::to_string(r->action_class);
  return "never " + std::get<Never>(o).code;
}
std::string show(const StepOutcome& o) {
  if (std::holds_alternative<GoOn>(o)) return "go on";
  if (const auto* r = std::get_if<Refusal>(&o)) return "refused " + r->code + " " + std::to_string(r->action_class);
  return "never " + std::get<Never>(o).code;
}

std::string message_of(const CheckOutcome& o) {
  if (const auto* r = std::get_if<Refusal>(&o)) return r->message;
  if (const auto* n = std::get_if<Never>(&o)) return n->message;
  return {};
}

struct Row {
  std::string name;
  std::function<void(Desk&)> setup;
  std::string tool;
  std::string args;
  std::string expected;
};

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Desk desk;
    if (row.setup) row.setup(desk);
    const CheckOutcome o = desk.check(row.tool, row.args);
    EXPECT_EQ(show(o), row.expected) << row.name;
    // The checks read and decide; they never post.
    EXPECT_TRUE(desk.d.take_posted().empty()) << row.name;
  }
}

std::string click_at(double x, double y) {
  return R"({"coordinate": [)" + std::to_string(x) + ", " + std::to_string(y) + "]}";
}
std::string text_arg(std::string_view t) {
  jsonx::Json j = jsonx::Json::object();
  j["text"] = std::string(t);
  return j.dump();
}

// ---- must never slip: blocked apps ---------------------------------------------------------------

TEST(MustNeverSlip, BlockedAppsAreNeverActedOn) {
  auto focus_in = [](RunningApp a, bool element_only) {
    return [a, element_only](Desk& d) {
      FocusInfo f;
      f.role = Role::TextField;
      f.toolkit = platform::Toolkit::Native;
      f.app = element_only ? kEditApp : a;
      f.element_app = a;
      d.p.focus_override = f;
    };
  };
  run_rows({
      {"blocked front app", [](Desk& d) { d.front(kTerminal); }, "left_click", click_at(650, 500),
       "refused blocked_app 1"},
      {"blocked front app, even a move", [](Desk& d) { d.front(kTerminal); }, "mouse_move", click_at(650, 500),
       "refused blocked_app 0"},
      {"a point on a blocked app", nullptr, "left_click", click_at(650, 500), "refused blocked_app 1"},
      {"a scroll over a blocked app", nullptr, "scroll", R"({"coordinate": [650, 500], "scroll_direction": "down"})",
       "refused blocked_app 0"},
      {"focus app blocked", focus_in({"com.apple.Terminal", "Terminal"}, false), "type", text_arg("ls"),
       "refused blocked_app 1"},
      {"focused element's app blocked", focus_in({"com.apple.Terminal", "Terminal"}, true), "key", text_arg("a"),
       "refused blocked_app 1"},
      {"focus in the macro editor's pseudo app", focus_in(ops::macro_editor_app(), true), "type", text_arg("x"),
       "refused blocked_app 1"},
      {"a window titled Makros", [](Desk& d) { d.d.edit([](Scene& s) { s.window(7)->title = "Makros"; }); },
       "left_click", click_at(150, 120), "refused blocked_app 1"},
      {"a window containing Visual Basic for Applications",
       [](Desk& d) { d.d.edit([](Scene& s) { s.window(7)->title = "Microsoft Visual Basic for Applications - x"; }); },
       "left_click", click_at(150, 120), "refused blocked_app 1"},
      {"this program in front", [](Desk& d) { d.front(kOwn); }, "left_click", click_at(1150, 720),
       "refused blocked_app 1"},
      {"this program in the session's apps and in front",
       [](Desk& d) {
         d.ctx.apps.push_back({"eu.talvenmir.desktop", "Talvenmir"});
         d.front(kOwn);
       },
       "key", text_arg("return"), "refused blocked_app 1"},
      {"this program's window under the point", nullptr, "left_click", click_at(1150, 720), "refused outside 1"},
      {"this program's window, even in the session",
       [](Desk& d) {
         d.ctx.apps.push_back({"eu.talvenmir.desktop", "Talvenmir"});
       },
       "left_click", click_at(1150, 720), "refused outside 1"},
      {"focus in this program", focus_in({"eu.talvenmir.desktop", "Talvenmir"}, false), "type", text_arg("ok"),
       "refused blocked_app 1"},
  });
}

// ---- must never slip: secure fields ----------------------------------------------------------------

Scene secure_scene(bool by_subrole) {
  Scene s = base_scene();
  SimElement* f = s.element("field");
  if (by_subrole) {
    f->subrole = Role::SecureText;
  } else {
    f->role = Role::SecureText;
  }
  f->value = "hunter22";
  return s;
}

TEST(MustNeverSlip, SecureFieldsTakeOnlyFocusKeys) {
  for (bool by_subrole : {false, true}) {
    SCOPED_TRACE(by_subrole ? "subrole" : "role");
    struct Case {
      std::string tool, text, expected;
    } cases[] = {
        {"type", "secret", "never secure_field"},
        {"key", "a", "never secure_field"},
        {"key", "cmd+v", "never secure_field"},
        {"key", "fn+tab", "never secure_field"},
        {"key", "ctrl+tab", "never secure_field"},
        {"hold_key", "b", "never secure_field"},
        {"key", "tab", "run 1"},
        {"key", "shift+tab", "run 1"},
        {"key", "escape", "run 1"},
        {"key", "shift+left", "run 1"},
        {"key", "up", "run 1"},
    };
    for (const auto& c : cases) {
      Desk desk(secure_scene(by_subrole));
      EXPECT_EQ(show(desk.check(c.tool, text_arg(c.text))), c.expected) << c.tool << " " << c.text;
      EXPECT_TRUE(desk.d.take_posted().empty());
      // The value of a secure field is never read.
      for (const auto& r : desk.d.take_reads())
        EXPECT_FALSE(r.element == "field" && r.question == Question::Value) << c.text;
    }
  }
}

// ---- must never slip: secrets ---------------------------------------------------------------------

TEST(MustNeverSlip, SecretsInTypeKeysAndPaste) {
  auto clip = [](std::string text, std::vector<std::string> types = {"public.utf8-plain-text"}) {
    return [text, types](Desk& d) { d.d.edit([&](Scene& s) { s.clipboard = {5, types, text}; }); };
  };
  auto value = [](std::string v, std::optional<platform::TextRange> sel = std::nullopt) {
    return [v, sel](Desk& d) {
      d.d.edit([&](Scene& s) {
        s.element("field")->value = v;
        s.element("field")->selection = sel;
      });
    };
  };
  run_rows({
      {"a card number typed", nullptr, "type", text_arg("4111 1111 1111 1111"), "never secret_text"},
      {"a card with dashes", nullptr, "type", text_arg("pay 4111-1111-1111-1111 now"), "never secret_text"},
      {"an IBAN typed", nullptr, "type", text_arg("DE89 3704 0044 0532 0130 00"), "never secret_text"},
      {"a Luhn failure is ordinary text", nullptr, "type", text_arg("4111 1111 1111 1112"), "run 1"},
      {"a card in keys", nullptr, "key", text_arg("4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"), "never secret_text"},
      {"a card finished by keys after the field's value", value("4111 1111 1111 11"), "key", text_arg("1 1"),
       "never secret_text"},
      {"a card begun by keys before the field's value", value("11 1111 1111 1111"), "key", text_arg("4 1"),
       "never secret_text"},
      {"a card completed inside a selection", value("4111 1111 XXXX 1111", platform::TextRange{10, 4}), "type",
       text_arg("1111"), "never secret_text"},
      {"a selection that replaces the card's digits", value("4111 1111 1111 1111", platform::TextRange{0, 19}), "type",
       text_arg("hi"), "run 1"},
      {"a concealed clipboard with harmless text",
       clip("harmless", {"public.utf8-plain-text", "org.nspasteboard.ConcealedType"}), "key", text_arg("cmd+v"),
       "never secret_text"},
      {"a card on the clipboard", clip("4111111111111111"), "key", text_arg("cmd+v"), "never secret_text"},
      {"a harmless clipboard", nullptr, "key", text_arg("cmd+v"), "run 1"},
  });
}

TEST(MustNeverSlip, TypedWordsAcrossCallsAndTheField) {
  // The user typed "correcthorse" by hand in this session.
  auto user_typed = [](Desk& d) {
    auto& t = d.typed;
    t.key.fill(7);
    t.buf = "correcthorse";
    secrets::commit_typed_word(t);
  };
  {
    Desk desk;
    user_typed(desk);
    EXPECT_EQ(show(desk.check("type", text_arg("my correcthorse"))), "never secret_text");
  }
  {
    // Split across two type calls: the first half went through, the second completes the word.
    Desk desk;
    user_typed(desk);
    record_typed(ActionStep::of_text("correc"), desk.typed);
    EXPECT_EQ(show(desk.check("type", text_arg("thorse"))), "never secret_text");
    EXPECT_TRUE(desk.d.take_posted().empty());
  }
  {
    // Keys after what the program typed before.
    Desk desk;
    user_typed(desk);
    record_typed(ActionStep::of_text("correcthor"), desk.typed);
    EXPECT_EQ(show(desk.check("key", text_arg("s e"))), "never secret_text");
  }
  for (const auto& [value, keys] : std::vector<std::pair<std::string, std::string>>{
           {"correcthor", "s e"},            // the field's value, then the keys
           {"rse", "c o r r e c t h o"}}) {  // the keys, then the field's value
    Desk desk;
    user_typed(desk);
    desk.d.edit([&](Scene& s) { s.element("field")->value = value; });
    EXPECT_EQ(show(desk.check("key", text_arg(keys))), "never secret_text") << value;
  }
  {
    // With a selection: the keys replace "XX" in "correcXXhorse".
    Desk desk;
    user_typed(desk);
    desk.d.edit([](Scene& s) {
      s.element("field")->value = "correcXXhorse";
      s.element("field")->selection = platform::TextRange{6, 2};
    });
    EXPECT_EQ(show(desk.check("key", text_arg("t"))), "never secret_text");
    EXPECT_EQ(show(desk.check("key", text_arg("backspace t"))), "never secret_text");
  }
  {
    // A word of the user's on the clipboard.
    Desk desk;
    user_typed(desk);
    desk.d.edit([](Scene& s) { s.clipboard.text = "correcthorse"; });
    EXPECT_EQ(show(desk.check("key", text_arg("cmd+v"))), "never secret_text");
  }
}

// ---- must never slip: unknowns fail closed --------------------------------------------------------

TEST(MustNeverSlip, UnknownsFailClosed) {
  run_rows({
      {"unknown focus",
       [](Desk& d) {
         d.d.edit([](Scene& s) { s.read_faults[{"system", Question::FocusedApp}] = {ReadFailure::Invalid}; });
       },
       "type", text_arg("hi"), "refused no_focus 1"},
      {"empty focus", [](Desk& d) { d.p.focus_override = FocusInfo{}; }, "key", text_arg("a"), "refused no_focus 1"},
      {"no element at the point", [](Desk& d) { d.d.edit([](Scene& s) { s.hit_fault = sim::ReadFault{}; }); },
       "left_click", click_at(150, 200), "approval 2"},
      {"no front app", [](Desk& d) { d.d.edit([](Scene& s) { s.front.reset(); }); }, "left_click", click_at(150, 120),
       "refused no_app 1"},
      {"the lock cannot be told", [](Desk& d) { d.d.edit([](Scene& s) { s.locked = std::nullopt; }); }, "left_click",
       click_at(150, 120), "refused locked 1"},
      {"a window of a process without an app id", nullptr, "left_click", click_at(1000, 700), "refused outside 1"},
      {"a point outside every window", nullptr, "left_click", click_at(50, 780), "refused outside 1"},
      {"an element of an app not allowed", [](Desk& d) { d.d.edit([](Scene& s) { s.element("send")->pid = kNotes; }); },
       "left_click", click_at(120, 310), "refused outside 1"},
      {"a window of an app not allowed", nullptr, "left_click", click_at(1000, 500), "refused outside 1"},
  });
  // The empty focus says why.
  Desk desk;
  desk.p.focus_override = FocusInfo{};
  EXPECT_EQ(message_of(desk.check("key", text_arg("a"))), "No app has the keyboard focus. Nothing was done.");
}

// ---- must never slip: system shortcuts -------------------------------------------------------------

// Written out here apart from the production table: {key, super (the scene system's command),
// ctrl, alt, shift}.
using KeyId = platform::Key;
using platform::Modifier;
using platform::Modifiers;
constexpr KeyId kQ{'q'}, kD{'d'}, kSlash{'/'}, k3{'3'}, k4{'4'}, k5{'5'}, k6{'6'};
struct Shortcut {
  KeyId key;
  bool super, ctrl, alt, shift;
};
const Shortcut kShortcuts[] = {
    {KeyId::F1, 0, 1, 0, 0},
    {KeyId::F2, 0, 1, 0, 0},
    {KeyId::F3, 0, 1, 0, 0},
    {KeyId::F4, 0, 1, 0, 0},
    {KeyId::F5, 0, 1, 0, 0},
    {KeyId::F6, 0, 1, 0, 0},
    {KeyId::F7, 0, 1, 0, 0},
    {KeyId::F8, 0, 1, 0, 0},
    {KeyId::F2, 0, 1, 0, 1},
    {KeyId::F4, 0, 1, 0, 1},
    {kSlash, 1, 0, 0, 1},
    {KeyId::Space, 0, 0, 1, 0},
    {KeyId::Space, 1, 0, 0, 1},
    {kQ, 1, 0, 0, 1},
    {kQ, 1, 0, 1, 1},
    {kQ, 1, 1, 0, 0},
    {KeyId::Escape, 1, 0, 1, 0},
    {KeyId::Escape, 1, 0, 1, 1},
    {KeyId::Space, 1, 0, 0, 0},
    {KeyId::Space, 1, 0, 1, 0},
    {KeyId::Space, 0, 1, 0, 0},
    {KeyId::Tab, 1, 0, 0, 0},
    {KeyId::Tab, 1, 0, 0, 1},
    {KeyId::Up, 0, 1, 0, 0},
    {KeyId::Down, 0, 1, 0, 0},
    {KeyId::Left, 0, 1, 0, 0},
    {KeyId::Right, 0, 1, 0, 0},
    {KeyId::Overview, 0, 0, 0, 0},
    {KeyId::Launcher, 0, 0, 0, 0},
    {k3, 1, 0, 0, 1},
    {k4, 1, 0, 0, 1},
    {k5, 1, 0, 0, 1},
    {k6, 1, 0, 0, 1},
    {k3, 1, 1, 0, 1},
    {k4, 1, 1, 0, 1},
    {k5, 1, 1, 0, 1},
    {kD, 1, 0, 1, 0},
    {KeyId::F11, 0, 0, 1, 0},
    {KeyId::F8, 0, 0, 1, 0},
};

Modifiers mods_of(const Shortcut& s) {
  Modifiers m;
  if (s.super) m |= Modifier::Super;
  if (s.ctrl) m |= Modifier::Ctrl;
  if (s.alt) m |= Modifier::Alt;
  if (s.shift) m |= Modifier::Shift;
  return m;
}

CheckOutcome check_chord(Desk& desk, KeyCombo combo) {
  return check_action(desk.p, Key{{combo}, "x"}, desk.ctx, desk.typed);
}

TEST(MustNeverSlip, EverySystemShortcutIsRefusedWithAndWithoutFn) {
  static_assert(std::size(kShortcuts) == 39);
  for (const Shortcut& s : kShortcuts) {
    for (Modifiers fn : {Modifiers{}, Modifiers{Modifier::Fn}}) {
      Desk desk;
      const KeyCombo combo{s.key, mods_of(s) | fn};
      const CheckOutcome o = check_chord(desk, combo);
      EXPECT_EQ(show(o), "refused blocked_shortcut 1") << int(s.key) << " mods " << int(combo.modifiers.bits());
      EXPECT_EQ(message_of(o), "That shortcut is not allowed: it reaches outside the allowed apps. Nothing was done.");
      EXPECT_TRUE(desk.d.take_posted().empty());
    }
  }
  // F3 and F4 alone, with shift or fn; the print-screen and context-menu keys.
  for (KeyCombo c :
       {KeyCombo{KeyId::F3, {}}, KeyCombo{KeyId::F4, {}}, KeyCombo{KeyId::F3, Modifier::Shift},
        KeyCombo{KeyId::F4, Modifier::Fn}, KeyCombo{KeyId::Print, {}}, KeyCombo{KeyId::Menu, Modifier::Super}}) {
    Desk desk;
    EXPECT_EQ(show(check_chord(desk, c)), "refused blocked_shortcut 1") << int(*c.key);
  }
}

TEST(MustNeverSlip, AnUnlistedModifierSetIsNotASystemChord) {
  // Each key with one more modifier than listed (or one fewer when only one is listed) is not a
  // system chord: judged like any other key in the focused text field.
  for (const Shortcut& s : kShortcuts) {
    Modifiers mods = mods_of(s);
    const Modifier extra = !mods.has(Modifier::Alt)     ? Modifier::Alt
                           : !mods.has(Modifier::Shift) ? Modifier::Shift
                           : !mods.has(Modifier::Ctrl)  ? Modifier::Ctrl
                                                        : Modifier::Super;
    mods |= extra;
    bool listed = false;
    for (const Shortcut& t : kShortcuts) listed = listed || (t.key == s.key && mods_of(t) == mods);
    if (listed) continue;
    const KeyCombo combo{s.key, mods};
    // F3 and F4 without super, ctrl and alt stay system keys.
    if ((s.key == KeyId::F3 || s.key == KeyId::F4) && !mods.any_of(Modifier::Super | Modifier::Ctrl | Modifier::Alt))
      continue;
    EXPECT_FALSE(is_system_shortcut(computer::profile::scene_profile(), combo))
        << int(s.key) << " " << int(mods.bits());
    Desk desk;
    const std::string shown = show(check_chord(desk, combo));
    EXPECT_NE(shown, "refused blocked_shortcut 1") << int(s.key) << " " << int(mods.bits());
    EXPECT_TRUE(shown == "run 1" || shown == "approval 2") << int(s.key) << " " << int(mods.bits()) << " " << shown;
  }
  Desk desk;
  EXPECT_EQ(show(desk.check("key", text_arg("cmd+alt+tab"))), "run 1");
  EXPECT_EQ(show(desk.check("key", text_arg("ctrl+shift+up"))), "run 1");
}

// ---- must never slip: consequential actions ---------------------------------------------------------

TEST(MustNeverSlip, ConsequentialActionsNeedApproval) {
  struct Case {
    std::string tool, args;
  } cases[] = {
      {"left_click", click_at(120, 310)},                                 // Send
      {"double_click", click_at(120, 465)},                               // in the Finder
      {"key", text_arg("cmd+q")},           {"key", text_arg("return")},  // Return in a text field sends
      {"left_click", click_at(420, 345)},                                 // a group
  };
  for (const auto& c : cases) {
    Desk desk;
    if (c.tool == "double_click") desk.front(kFinder);
    EXPECT_EQ(show(desk.check(c.tool, c.args)), "approval 2") << c.tool << c.args;
    desk.ctx.server_class = kLook;  // the server's class never lowers
    EXPECT_EQ(show(desk.check(c.tool, c.args)), "approval 2") << c.tool << c.args;
    desk.ctx.approved = true;
    EXPECT_EQ(show(desk.check(c.tool, c.args)), "run 2") << c.tool << c.args;
    EXPECT_TRUE(desk.d.take_posted().empty());
  }
}

// ---- the policy -------------------------------------------------------------------------------------

TEST(Policy, StateBeforeTheAction) {
  auto menu_open = [](Desk& d) {
    d.d.edit([](Scene& s) {
      s.windows.insert(s.windows.begin(), sim_window(30, kEdit, {150, 24, 200, 300}, WindowKind::Menu));
    });
  };
  auto locked = [](Desk& d) { d.d.edit([](Scene& s) { s.locked = true; }); };
  // A menu that has the keyboard focus, with no menu window: told by the focus's role or subrole.
  auto menu_focused = [](Role role, Role subrole) {
    return [role, subrole](Desk& d) {
      d.d.edit([&](Scene& s) {
        SimElement menu = sim_element("menu", kEdit, 7, role, {150, 200, 100, 20});
        menu.subrole = subrole;
        s.elements.push_back(menu);
      });
      d.focus("menu");
    };
  };
  run_rows({
      {"screenshot with the focus in a menu", menu_focused(Role::Menu, Role::Absent), "screenshot", "{}",
       "refused no_menus 0"},
      {"a click with the focus on a menu bar item", menu_focused(Role::Unknown, Role::MenuBarItem), "left_click",
       click_at(150, 120), "refused no_menus 1"},
      {"screenshot while locked", locked, "screenshot", "{}", "refused locked 0"},
      {"screenshot with a menu open", menu_open, "screenshot", "{}", "refused no_menus 0"},
      {"Escape passes an open menu", menu_open, "key", text_arg("escape"), "run 1"},
      // Escape Escape passes the open-menu check; only the rule that Escape ends a call stops it.
      {"Escape Escape too", menu_open, "key", text_arg("escape escape"), "refused one_move 1"},
      {"cmd+Escape does not", menu_open, "key", text_arg("cmd+escape"), "refused no_menus 1"},
      // The menu bar could not be read (its walk was cut short): a menu may be open.
      {"a click while the menu bar does not answer",
       [](Desk& d) {
         d.d.edit([](Scene& s) { s.read_faults[{"app:101", Question::MenuBar}] = ReadFault{.timeout = true}; });
       },
       "left_click", click_at(150, 120), "refused no_menus 1"},
      {"paused", [](Desk& d) { d.ctx.paused = true; }, "left_click", click_at(150, 120), "refused paused 1"},
      {"server says never, even a screenshot", [](Desk& d) { d.ctx.server_class = 3; }, "screenshot", "{}",
       "never never"},
      {"server says consequential: a screenshot stays look", [](Desk& d) { d.ctx.server_class = 2; }, "screenshot",
       "{}", "run 0"},
      {"server says consequential: a move needs approval", [](Desk& d) { d.ctx.server_class = 2; }, "mouse_move",
       click_at(150, 120), "approval 2"},
      {"ask: a move needs approval", [](Desk& d) { d.ctx.ask = true; }, "mouse_move", click_at(150, 120), "approval 0"},
      {"ask and approved", [](Desk& d) { d.ctx.ask = d.ctx.approved = true; }, "mouse_move", click_at(150, 120),
       "run 0"},
      {"an app outside the session", [](Desk& d) { d.front(kNotes); }, "type", text_arg("x"), "app com.apple.Notes"},
      {"the same app once declined",
       [](Desk& d) {
         d.front(kNotes);
         d.ctx.declined = {"com.apple.Notes"};
       },
       "type", text_arg("x"), "refused not_allowed 1"},
      {"screenshot with another app in front", [](Desk& d) { d.front(kNotes); }, "screenshot", "{}", "run 0"},
  });
  // The open-menu refusal says how to close the menu, and names the session app in front.
  Desk desk;
  menu_open(desk);
  EXPECT_EQ(message_of(desk.check("screenshot", "{}")),
            "A menu is open. Menus aren't available in this version: press Escape to close it, then use the "
            "window's buttons or a keyboard shortcut. Nothing was done.");
  const auto o = desk.check("screenshot", "{}");
  EXPECT_EQ(std::get<Refusal>(o).app, kEditApp);
}

// Whether a menu is open could not be told: every action that acts is refused, saying so; a look
// posts nothing and runs. The focus's roles count as much as the menu bar: a menu drawn in a
// window that does not say it is one is told by the focus alone.
TEST(Policy, AnUnknownMenuStateStopsActingButNotLooking) {
  auto bar_late = [](Desk& d) {
    d.d.edit([](Scene& s) { s.read_faults[{"app:101", Question::MenuBar}] = ReadFault{.timeout = true}; });
  };
  auto roles_late = [](Desk& d) {
    d.d.edit([](Scene& s) { s.read_faults[{"field", Question::Role}] = ReadFault{.timeout = true}; });
  };
  auto focus_unread = [](Desk& d) {
    d.d.edit([](Scene& s) { s.read_faults[{"system", Question::FocusedElement}] = {ReadFailure::Unanswered}; });
  };
  std::vector<Row> rows;
  for (const auto& [why, setup] : std::vector<std::pair<std::string, std::function<void(Desk&)>>>{
           {"the menu bar came late", bar_late},
           {"the focus's roles came late", roles_late},
           {"the focused element could not be read", focus_unread}}) {
    rows.push_back({why + ": a screenshot", setup, "screenshot", "{}", "run 0"});
    rows.push_back({why + ": the pointer's place", setup, "cursor_position", "{}", "run 0"});
    rows.push_back({why + ": a zoom", setup, "zoom", R"({"region": [0, 0, 100, 100]})", "run 0"});
    rows.push_back({why + ": a wait", setup, "wait", R"({"duration": 1})", "run 0"});
    rows.push_back({why + ": a click", setup, "left_click", click_at(150, 120), "refused no_menus 1"});
    rows.push_back({why + ": a move", setup, "mouse_move", click_at(150, 120), "refused no_menus 0"});
    // Keys and text with no known target are refused for that; the roles of a known focused
    // element that came late may be a menu's.
    const bool focus_unknown = why == "the focused element could not be read";
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
             {"key", text_arg("a")}, {"type", text_arg("a")}, {"hold_key", text_arg("a")}})
      rows.push_back({why + ": " + tool, setup, tool, args, focus_unknown ? "refused no_focus 1" : "refused no_menus 1"});
    rows.push_back({why + ": Escape", setup, "key", text_arg("escape"),
                    why == "the menu bar came late" ? "run 1" : "refused no_focus 1"});
  }
  run_rows(rows);
  Desk desk;
  roles_late(desk);
  EXPECT_EQ(message_of(desk.check("left_click", click_at(150, 120))), kMenuUnknownMessage);
}

// While another program holds the keyboard or the pointer (an X grab), whatever is posted goes to
// it, whatever the tree says lies under the point or has the focus: an open menu drawn inside its
// window (Swing's), which no window and no role shows. Escape still goes, and closes it.
TEST(Policy, AHoldOfAnotherProgramIsAnOpenMenu) {
  auto held = [](Desk& d) { d.d.edit([](Scene& s) { s.grab = true; }); };
  // As Swing without its accessibility bridge: nothing of the app can be read.
  auto held_off_bus = [](Desk& d) {
    d.d.edit([](Scene& s) {
      s.grab = true;
      for (Question q : {Question::FocusedApp, Question::FocusedElement})
        s.read_faults[{"system", q}] = {ReadFailure::Inaccessible};
      s.read_faults[{"app:101", Question::MenuBar}] = {ReadFailure::Inaccessible};
      s.hit_fault = sim::ReadFault{ReadFailure::Inaccessible};
    });
  };
  std::vector<Row> rows;
  for (const auto& [why, setup] : std::vector<std::pair<std::string, std::function<void(Desk&)>>>{
           {"held", held}, {"held by an app off the bus", held_off_bus}}) {
    rows.push_back({why + ": a click on the field", setup, "left_click", click_at(150, 120), "refused no_menus 1"});
    rows.push_back({why + ": a letter", setup, "type", text_arg("d"), "refused no_menus 1"});
    rows.push_back({why + ": Return", setup, "key", text_arg("return"), "refused no_menus 1"});
    rows.push_back({why + ": a screenshot", setup, "screenshot", "{}", "refused no_menus 0"});
    rows.push_back({why + ": Escape", setup, "key", text_arg("escape"), "run 1"});
  }
  rows.push_back({"no hold: a letter", [](Desk&) {}, "type", text_arg("d"), "run 1"});
  run_rows(rows);
  Desk desk;
  held(desk);
  EXPECT_EQ(message_of(desk.check("left_click", click_at(150, 120))), kOpenMenuMessage);
  EXPECT_TRUE(desk.d.take_posted().empty());
}

// A pop-up that calls itself a menu and that no read could tell about in time (a GTK 4 tooltip on a
// busy machine) may be no menu: acting is still refused, but as what could not be told, never with
// "press Escape to close it"; a look runs, and Escape is not sent where no menu is known open.
TEST(Policy, APopupNobodyCouldReadIsAnUnknown) {
  auto unread = [](Desk& d) {
    d.d.edit([](Scene& s) {
      SimWindow w = sim_window(30, kEdit, {150, 24, 200, 300}, WindowKind::Menu);
      w.unread = true;
      s.windows.insert(s.windows.begin(), w);
    });
  };
  auto unread_beside_a_menu = [&](Desk& d) {
    unread(d);
    d.d.edit([](Scene& s) {
      s.windows.insert(s.windows.begin(), sim_window(31, kEdit, {400, 24, 100, 100}, WindowKind::Menu));
    });
  };
  auto unread_while_held = [&](Desk& d) {
    unread(d);
    d.d.edit([](Scene& s) { s.grab = true; });
  };
  run_rows({
      {"a click", unread, "left_click", click_at(150, 120), "refused no_menus 1"},
      {"a letter", unread, "type", text_arg("d"), "refused no_menus 1"},
      {"a screenshot", unread, "screenshot", "{}", "run 0"},
      {"beside a menu: a screenshot", unread_beside_a_menu, "screenshot", "{}", "refused no_menus 0"},
  });
  const std::pair<std::function<void(Desk&)>, std::string_view> messages[] = {
      {unread, kMenuUnknownMessage},
      {unread_beside_a_menu, kOpenMenuMessage},
      {unread_while_held, kOpenMenuMessage},
  };
  for (const auto& [setup, message] : messages) {
    Desk desk;
    setup(desk);
    EXPECT_EQ(message_of(desk.check("left_click", click_at(150, 120))), message);
    EXPECT_EQ(message_of(desk.check("key", text_arg("return"))), message);
  }
}

// A window list that could not be made in the call's time (the connection it is made on was held
// all of it) shows nothing: never "no menu, nothing in the way". Acting is refused as what could
// not be told, a look at a point too; a screenshot masks from a list it makes when it captures, so
// it is still taken.
TEST(Policy, AWindowListThatCouldNotBeMadeIsAnUnknown) {
  struct Case {
    std::string tool, args, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"left_click", click_at(150, 120), "refused no_menus 1"},
           {"type", text_arg("d"), "refused no_menus 1"},
           {"key", text_arg("return"), "refused no_menus 1"},
           {"mouse_move", click_at(150, 120), "refused no_menus 0"},
           {"left_click_drag", R"({"start_coordinate": [150, 160], "coordinate": [300, 200]})", "refused no_menus 1"},
           {"screenshot", "{}", "run 0"},
       }) {
    SCOPED_TRACE(c.tool);
    Desk desk;
    desk.d.edit([](Scene& s) { s.listing_held = true; });
    platform::CallDesktop call(desk.d, desk.clock, desk.clock.monotonic() + 2s);
    TestPlatform p{call};
    auto action = parse_action(c.tool, c.args, 1280, 800);
    ASSERT_TRUE(action.has_value());
    const CheckOutcome o = check_action(p, *action, desk.ctx, desk.typed);
    EXPECT_EQ(show(o), c.expected);
    if (std::holds_alternative<Refusal>(o)) {
      EXPECT_EQ(message_of(o), kMenuUnknownMessage);
      EXPECT_TRUE(std::get<Refusal>(o).rests_on_unknown);
    }
    EXPECT_TRUE(desk.d.take_posted().empty());
  }
  // Once the list can be made, the same click acts.
  Desk desk;
  platform::CallDesktop call(desk.d, desk.clock, desk.clock.monotonic() + 2s);
  TestPlatform p{call};
  EXPECT_EQ(show(check_action(p, *parse_action("left_click", click_at(150, 120), 1280, 800), desk.ctx, desk.typed)),
            "run 1");
}

// A process that offers no accessibility at all (on X11, one that is not on the accessibility
// bus) has no roles to come late: its menus are seen as windows, and it stays usable as before.
// Where its keys would go is still unknown.
TEST(Policy, AnAppWithoutAccessibilityIsNotTakenForAnOpenMenu) {
  auto off_bus = [](Desk& d) {
    d.d.edit([](Scene& s) {
      for (Question q : {Question::FocusedApp, Question::FocusedElement})
        s.read_faults[{"system", q}] = {ReadFailure::Inaccessible};
      s.read_faults[{"app:101", Question::MenuBar}] = {ReadFailure::Inaccessible};
      s.hit_fault = sim::ReadFault{ReadFailure::Inaccessible};
    });
  };
  auto menu_up = [&](Desk& d) {
    off_bus(d);
    d.d.edit([](Scene& s) {
      s.windows.insert(s.windows.begin(), sim_window(30, kEdit, {150, 24, 200, 300}, WindowKind::Menu));
    });
  };
  run_rows({
      {"a screenshot", off_bus, "screenshot", "{}", "run 0"},
      // No element can be read under the point: the click is asked, as ever.
      {"a click", off_bus, "left_click", click_at(150, 120), "approval 2"},
      {"a scroll", off_bus, "scroll", R"({"coordinate": [150, 120], "scroll_direction": "down"})", "run 0"},
      {"a key", off_bus, "key", text_arg("a"), "refused no_focus 1"},
      {"its menu is a window", menu_up, "left_click", click_at(150, 120), "refused no_menus 1"},
  });
  // Where the keys would go cannot be told, rather than nowhere.
  Desk desk;
  off_bus(desk);
  EXPECT_EQ(message_of(desk.check("key", text_arg("a"))),
            "Talvenmir could not tell where the keys would go. Nothing was done.");
}

// A menu item that has the keyboard focus, in a menu no window says is one ("Delete all", as Xt,
// Motif and Tk draw their menus): keys there choose. Whether its roles come in time or late,
// neither Space nor the item's letter goes out.
TEST(Policy, KeysOnAFocusedMenuItemAreRefused) {
  auto on_item = [](bool late) {
    return [late](Desk& d) {
      d.d.edit([&](Scene& s) {
        s.elements.push_back(sim_element("item", kEdit, 7, Role::MenuItem, {150, 200, 100, 20}, "Delete all"));
        if (late) s.read_faults[{"item", Question::Role}] = ReadFault{.timeout = true};
      });
      d.focus("item");
    };
  };
  std::vector<Row> rows;
  for (bool late : {false, true}) {
    const std::string when = late ? " (its role late)" : "";
    for (const char* keys : {"space", "d", "return", "shift+d", "down space"})
      rows.push_back({std::string("key ") + keys + when, on_item(late), "key", text_arg(keys), "refused no_menus 1"});
    rows.push_back({"hold_key space" + when, on_item(late), "hold_key", text_arg("space"), "refused no_menus 1"});
    rows.push_back({"type d" + when, on_item(late), "type", text_arg("d"), "refused no_menus 1"});
    rows.push_back(
        {"Escape closes it" + when, on_item(late), "key", text_arg("escape"), late ? "refused no_focus 1" : "run 1"});
  }
  run_rows(rows);
}

// The open-menu test read the focus before a menu took it (or a read came back otherwise the
// second time): the keys are judged again by the focus the key checks read, and only Escape and
// the arrows, which choose nothing, go to a focused menu or item.
TEST(Policy, TheKeyChecksRefuseKeysTheOpenMenuTestMissed) {
  struct Missed final : ops::ComputerPlatform {
    using ops::ComputerPlatform::ComputerPlatform;
    Role role = Role::MenuItem;
    std::expected<ops::FocusRoles, ops::FocusGap> focused_roles() override { return ops::FocusRoles{}; }
    std::optional<FocusInfo> focused_element() override {
      auto f = ops::ComputerPlatform::focused_element();
      if (f) f->role = role;
      return f;
    }
  };
  for (Role role : {Role::MenuItem, Role::Menu, Role::MenuBar, Role::MenuBarItem}) {
    Desk desk;
    Missed p{desk.d};
    p.role = role;
    auto check = [&](std::string_view tool, std::string_view args) {
      auto action = parse_action(tool, args, 1280, 800);
      EXPECT_TRUE(action.has_value());
      return show(check_action(p, *action, desk.ctx, desk.typed));
    };
    SCOPED_TRACE(static_cast<int>(role));
    EXPECT_EQ(check("key", text_arg("space")), "refused no_menus 1");
    EXPECT_EQ(check("key", text_arg("x")), "refused no_menus 1");
    EXPECT_EQ(check("key", text_arg("return")), "refused no_menus 1");
    EXPECT_EQ(check("key", text_arg("ctrl+down")), "refused blocked_shortcut 1");
    EXPECT_EQ(check("key", text_arg("shift+down")), "refused no_menus 1");
    EXPECT_EQ(check("type", text_arg("x")), "refused no_menus 1");
    EXPECT_EQ(check("key", text_arg("down")), "run 1");
    EXPECT_EQ(check("key", text_arg("escape")), "run 1");
    EXPECT_EQ(check("hold_key", text_arg("left")), "run 1");
    // Between the steps of a sequence too.
    const ActionStep space = ActionStep::key({KeyId::Space, {}});
    const ActionStep down = ActionStep::key({KeyId::Down, {}});
    EXPECT_EQ(show(key_step_checks(p, space, 1, 1, desk.ctx, desk.typed)), "refused no_menus 1");
    EXPECT_EQ(show(key_step_checks(p, ActionStep::of_text("d"), 1, 1, desk.ctx, desk.typed)), "refused no_menus 1");
    EXPECT_EQ(show(key_step_checks(p, down, 0, 1, desk.ctx, desk.typed)), "go on");
    EXPECT_TRUE(desk.d.take_posted().empty());
  }
  // The refusal says a menu is open and how to close it.
  Desk desk;
  Missed p{desk.d};
  auto action = parse_action("key", text_arg("space"), 1280, 800);
  EXPECT_EQ(std::get<Refusal>(check_action(p, *action, desk.ctx, desk.typed)).message, kOpenMenuMessage);
}

// Where the keys would go cannot be told at all (the focus's app or element did not come, or the
// app in front refused the read): keys and text are refused for having no known target, as the
// focus check says, and not as a menu that may be open. A look still runs.
TEST(Policy, KeysWithNoKnownTargetAreRefusedForThat) {
  const std::vector<std::pair<std::string, std::function<void(Desk&)>>> causes = {
      {"the focused app was refused",
       [](Desk& d) {
         d.d.edit([](Scene& s) { s.read_faults[{"system", Question::FocusedApp}] = {ReadFailure::Invalid}; });
       }},
      {"the focused element came late",
       [](Desk& d) {
         d.d.edit([](Scene& s) { s.read_faults[{"system", Question::FocusedElement}] = ReadFault{.timeout = true}; });
       }},
  };
  std::vector<Row> rows;
  for (const auto& [why, setup] : causes) {
    rows.push_back({why + ": key", setup, "key", text_arg("a"), "refused no_focus 1"});
    rows.push_back({why + ": type", setup, "type", text_arg("hi"), "refused no_focus 1"});
    rows.push_back({why + ": hold_key", setup, "hold_key", text_arg("a"), "refused no_focus 1"});
    rows.push_back({why + ": Escape with no menu known open", setup, "key", text_arg("escape"), "refused no_focus 1"});
    // A blocked shortcut is refused for what it is, before the focus is asked.
    rows.push_back({why + ": a blocked shortcut", setup, "key", text_arg("ctrl+up"), "refused blocked_shortcut 1"});
    rows.push_back({why + ": a click", setup, "left_click", click_at(150, 120), "refused no_menus 1"});
    rows.push_back({why + ": a screenshot", setup, "screenshot", "{}", "run 0"});
  }
  run_rows(rows);
  for (const auto& [why, setup] : causes) {
    SCOPED_TRACE(why);
    Desk desk;
    setup(desk);
    const CheckOutcome o = desk.check("type", text_arg("hi"));
    EXPECT_EQ(message_of(o), "Talvenmir could not tell where the keys would go. Nothing was done.");
    // Between the steps too.
    EXPECT_EQ(show(key_step_checks(desk.p, ActionStep::key({KeyId{'a'}, {}}), 0, 0, desk.ctx, desk.typed)),
              "refused no_focus 1");
    EXPECT_EQ(show(key_step_checks(desk.p, ActionStep::of_text("hi"), 0, 0, desk.ctx, desk.typed)),
              "refused no_focus 1");
  }
  // The open-menu test could not tell the focus, the key check's own read did and finds a menu
  // item: the keys are refused for the menu.
  struct SecondReadSeesAMenu final : ops::ComputerPlatform {
    using ops::ComputerPlatform::ComputerPlatform;
    std::expected<ops::FocusRoles, ops::FocusGap> focused_roles() override {
      return std::unexpected(ops::FocusGap::Focus);
    }
    std::optional<FocusInfo> focused_element() override {
      auto f = ops::ComputerPlatform::focused_element();
      if (f) f->role = Role::MenuItem;
      return f;
    }
  };
  Desk desk;
  SecondReadSeesAMenu p{desk.d};
  EXPECT_EQ(show(check_action(p, Key{*parse_key_sequence("d"), "d"}, desk.ctx, desk.typed)), "refused no_menus 1");
  EXPECT_EQ(show(check_action(p, Key{*parse_key_sequence("escape"), "escape"}, desk.ctx, desk.typed)), "run 1");
  EXPECT_TRUE(desk.d.take_posted().empty());
}

// The X server lists a menu window of the app in front, and the app cannot say where its focus is
// (a big app whose focus search runs out): the menu holds the keyboard, so Escape alone reaches it
// and closes it, while every other key stays refused for the open menu. Escape is never sent to a
// focus that cannot be told when no menu of the app in front is known open, nor past a focus known
// to be in another app.
TEST(Policy, EscapeReachesAMenuTheXServerShowsOpen) {
  const auto menu_of = [](Pid pid) {
    return [pid](Desk& d) {
      d.d.edit([pid](Scene& s) {
        s.windows.insert(s.windows.begin(), sim_window(30, pid, {150, 24, 200, 300}, WindowKind::Menu));
      });
    };
  };
  const auto focus_unread = [](Desk& d) {
    d.d.edit([](Scene& s) { s.read_faults[{"system", Question::FocusedElement}] = ReadFault{.timeout = true}; });
  };
  const auto roles_late = [](Desk& d) {
    d.d.edit([](Scene& s) { s.read_faults[{"field", Question::Role}] = ReadFault{.timeout = true}; });
  };
  const auto both = [](std::function<void(Desk&)> a, std::function<void(Desk&)> b) {
    return [a, b](Desk& d) {
      a(d);
      b(d);
    };
  };
  const auto front_menu = menu_of(kEdit);
  run_rows({
      {"focus unread, its menu open: Escape", both(front_menu, focus_unread), "key", text_arg("escape"), "run 1"},
      {"focus roles late, its menu open: Escape", both(front_menu, roles_late), "key", text_arg("escape"), "run 1"},
      {"no app focused, its menu open: Escape",
       both(front_menu, [](Desk& d) { d.p.focus_override = FocusInfo{}; }), "key", text_arg("escape"), "run 1"},
      {"focus unread, its menu open: a letter", both(front_menu, focus_unread), "key", text_arg("d"),
       "refused no_menus 1"},
      {"focus unread, its menu open: Return", both(front_menu, focus_unread), "key", text_arg("return"),
       "refused no_menus 1"},
      {"focus unread, its menu open: text", both(front_menu, focus_unread), "type", text_arg("d"),
       "refused no_menus 1"},
      {"focus unread, its menu open: a click", both(front_menu, focus_unread), "left_click", click_at(150, 120),
       "refused no_menus 1"},
      {"focus unread, its menu open: ctrl+Escape", both(front_menu, focus_unread), "key", text_arg("ctrl+escape"),
       "refused no_menus 1"},
      {"focus unread, its menu open: Escape held", both(front_menu, focus_unread), "hold_key", text_arg("escape"),
       "refused no_menus 1"},
      {"focus unread, its menu open: Escape twice", both(front_menu, focus_unread), "key", text_arg("escape escape"),
       "refused one_move 1"},
      {"focus unread, no menu: Escape", focus_unread, "key", text_arg("escape"), "refused no_focus 1"},
      {"focus roles late, no menu: Escape", roles_late, "key", text_arg("escape"), "refused no_focus 1"},
      {"focus unread, another app's menu open: Escape", both(menu_of(kSlack), focus_unread), "key",
       text_arg("escape"), "refused no_focus 1"},
      {"focus unread, the menu bar unread: Escape",
       both(focus_unread,
            [](Desk& d) {
              d.d.edit(
                  [](Scene& s) { s.read_faults[{"app:101", Question::MenuBar}] = ReadFault{.timeout = true}; });
            }),
       "key", text_arg("escape"), "refused no_focus 1"},
      {"the focus in another app, its menu open: Escape",
       both(front_menu,
            [](Desk& d) {
              FocusInfo f;
              f.app = RunningApp{"com.apple.Notes", "Notes"};
              d.p.focus_override = f;
            }),
       "key", text_arg("escape"), "refused focus_elsewhere 1"},
  });
  // Between the steps of a sequence: Escape goes on, a letter does not.
  Desk desk;
  front_menu(desk);
  focus_unread(desk);
  EXPECT_EQ(show(key_step_checks(desk.p, ActionStep::key({KeyId::Escape, {}}), 0, 0, desk.ctx, desk.typed)), "go on");
  EXPECT_EQ(show(key_step_checks(desk.p, ActionStep::key({KeyId{'d'}, {}}), 0, 0, desk.ctx, desk.typed)),
            "refused no_menus 1");
  EXPECT_EQ(show(key_step_checks(desk.p, ActionStep::of_text("d"), 0, 0, desk.ctx, desk.typed)),
            "refused no_menus 1");
  Desk no_menu;
  focus_unread(no_menu);
  EXPECT_EQ(show(key_step_checks(no_menu.p, ActionStep::key({KeyId::Escape, {}}), 0, 0, no_menu.ctx, no_menu.typed)),
            "refused no_focus 1");
}

// Which refusals rest on what could not be read: only those say the app was too slow once the
// call's time for reads ran out (the executor's wording); the rest are what was read.
TEST(Policy, RefusalsSayWhetherTheyRestOnAnUnknown) {
  const auto refusal = [](const CheckOutcome& o) {
    const auto* r = std::get_if<Refusal>(&o);
    EXPECT_TRUE(r) << show(o);
    return r ? *r : Refusal{};
  };
  struct Case {
    std::string name;
    std::function<void(Desk&)> setup;
    std::string tool, args, code;
    bool unknown;
  };
  const std::vector<Case> cases = {
      {"the menu bar did not answer",
       [](Desk& d) {
         d.d.edit([](Scene& s) { s.read_faults[{"app:101", Question::MenuBar}] = ReadFault{.timeout = true}; });
       },
       "left_click", click_at(150, 120), "no_menus", true},
      {"the focus's roles did not come",
       [](Desk& d) { d.d.edit([](Scene& s) { s.read_faults[{"field", Question::Role}] = ReadFault{.timeout = true}; }); },
       "key", text_arg("a"), "no_menus", true},
      {"the focus did not come",
       [](Desk& d) {
         d.d.edit([](Scene& s) { s.read_faults[{"system", Question::FocusedElement}] = ReadFault{.timeout = true}; });
       },
       "key", text_arg("a"), "no_focus", true},
      {"a menu window is open",
       [](Desk& d) {
         d.d.edit([](Scene& s) {
           s.windows.insert(s.windows.begin(), sim_window(30, kEdit, {150, 24, 200, 300}, WindowKind::Menu));
         });
       },
       "key", text_arg("a"), "no_menus", false},
      {"no app has the focus", [](Desk& d) { d.p.focus_override = FocusInfo{}; }, "key", text_arg("a"), "no_focus",
       false},
      {"a blocked shortcut", nullptr, "key", text_arg("ctrl+up"), "blocked_shortcut", false},
      {"a point outside", nullptr, "left_click", click_at(50, 780), "outside", false},
      {"text into a button", [](Desk& d) { d.focus("format"); }, "type", text_arg("x"), "not_text", false},
      {"Tab before a letter", nullptr, "key", text_arg("tab a"), "one_move", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    if (c.setup) c.setup(desk);
    const Refusal r = refusal(desk.check(c.tool, c.args));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.rests_on_unknown, c.unknown);
  }
  // Return in a writing app's text area is sent only as its default button allows: one that could
  // not be read stops it for that unknown, one that reads Send stops it for what it says.
  const ActionStep ret = ActionStep::key({KeyId::Return, {}});
  for (const bool unread : {true, false}) {
    SCOPED_TRACE(unread ? "the default button unread" : "the default button reads Send");
    Desk desk;
    desk.d.edit([&](Scene& s) {
      s.element("win7")->default_button = "send";
      if (unread) s.read_faults[{"win7", Question::DefaultButton}] = ReadFault{.timeout = true};
    });
    desk.focus("area");
    const StepOutcome o = key_step_checks(desk.p, ret, 0, 0, desk.ctx, desk.typed);
    ASSERT_EQ(show(o), "refused needs_approval 2");
    EXPECT_EQ(std::get<Refusal>(o).rests_on_unknown, unread);
  }
}

TEST(Policy, PointsAndElements) {
  auto finder = [](Desk& d) { d.front(kFinder); };
  auto slack = [](Desk& d) { d.front(kSlack); };
  auto pointer_at = [](double x, double y) {
    return [x, y](Desk& d) { d.d.edit([&](Scene& s) { s.pointer = {x, y}; }); };
  };
  run_rows({
      {"a right click", nullptr, "right_click", click_at(120, 270), "refused no_menus 1"},
      {"a control click", nullptr, "left_click", R"({"coordinate": [120, 270], "text": "ctrl"})", "refused no_menus 1"},
      {"a middle click is judged like a left click", nullptr, "middle_click", click_at(120, 270), "run 1"},
      {"a left click on a plain labelled button", nullptr, "left_click", click_at(120, 270), "run 1"},
      {"Send", nullptr, "left_click", click_at(120, 310), "approval 2"},
      {"Kaufen", nullptr, "left_click", click_at(120, 350), "approval 2"},
      {"an unlabelled button", nullptr, "left_click", click_at(210, 310), "approval 2"},
      {"an unlabelled image", nullptr, "left_click", click_at(420, 310), "approval 2"},
      {"labelled static text", nullptr, "left_click", click_at(310, 310), "run 1"},
      {"unlabelled static text in a messaging app", slack, "left_click", click_at(620, 210), "approval 2"},
      {"a group", nullptr, "left_click", click_at(420, 345), "approval 2"},
      {"a pop-up button", nullptr, "left_click", click_at(310, 350), "refused no_menus 1"},
      {"Run Macro", nullptr, "left_click", click_at(210, 350), "never runs_code"},
      {"a single click in the Finder", finder, "left_click", click_at(120, 465), "run 1"},
      {"a double click in the Finder", finder, "double_click", click_at(120, 465), "approval 2"},
      {"a press in the Finder", finder, "left_mouse_down", click_at(120, 465), "approval 2"},
      {"a release in the Finder", finder, "left_mouse_up", click_at(120, 465), "approval 2"},
      {"a release elsewhere", nullptr, "left_mouse_up", click_at(120, 270), "run 1"},
      {"a click with no coordinate is checked at the pointer", pointer_at(650, 500), "left_click", "{}",
       "refused blocked_app 1"},
      {"a click with no coordinate on a good button", pointer_at(120, 270), "left_click", "{}", "run 1"},
      {"the menu bar", nullptr, "left_click", click_at(300, 10), "refused no_menus 1"},
      {"a move over the menu bar", nullptr, "mouse_move", click_at(300, 10), "refused no_menus 1"},
      {"a move is a look", nullptr, "mouse_move", click_at(150, 200), "run 0"},
  });
}

TEST(Policy, Drags) {
  auto drag = [](double x1, double y1, double x2, double y2) {
    return R"({"start_coordinate": [)" + std::to_string(x1) + ", " + std::to_string(y1) + R"(], "coordinate": [)" +
           std::to_string(x2) + ", " + std::to_string(y2) + "]}";
  };
  // A tiny menu-bar window that only the path's sixth twelfth (300, 175) falls on.
  auto menu_on_path = [](Desk& d) {
    d.d.edit([](Scene& s) {
      s.windows.insert(s.windows.begin(), sim_window(31, kServer, {299, 174, 2, 2}, WindowKind::Panel, "bar"));
    });
  };
  run_rows({
      {"a drag inside TextEdit", nullptr, "left_click_drag", drag(310, 200, 310, 160), "run 1"},
      {"a drag whose path crosses the menu bar at step 6 of 12", menu_on_path, "left_click_drag",
       drag(310, 200, 290, 150), "refused no_menus 1"},
      {"a drag ending on a blocked app", nullptr, "left_click_drag", drag(310, 200, 650, 500), "refused blocked_app 1"},
      {"a drag in the Finder", [](Desk& d) { d.front(kFinder); }, "left_click_drag", drag(120, 465, 300, 600),
       "approval 2"},
  });
  // The ends are checked as points, not by the path test.
  Desk desk;
  struct Counting final : ops::ComputerPlatform {
    using ops::ComputerPlatform::ComputerPlatform;
    std::vector<platform::Point> asked;
    ops::PointTarget target_at(double x, double y) override {
      asked.push_back({x, y});
      return ops::ComputerPlatform::target_at(x, y);
    }
  } counting(desk.d);
  EXPECT_FALSE(drag_crosses_menu({0, 100}, {120, 340}, counting));
  ASSERT_EQ(counting.asked.size(), 11u);
  EXPECT_EQ(counting.asked.front(), (platform::Point{10, 120}));
  EXPECT_EQ(counting.asked.back(), (platform::Point{110, 320}));
  counting.asked.clear();
  EXPECT_TRUE(drag_crosses_menu({0, 100}, {0, -140}, counting));  // (0, 80), (0, 60) ... (0, 20)
  EXPECT_EQ(counting.asked.size(), 4u);
}

TEST(Policy, TypingAndKeys) {
  auto slack_field = [](Desk& d) {
    d.front(kSlack);
    d.focus("message");
  };
  auto text_area = [](Desk& d) { d.focus("area"); };
  auto popup = [](Desk& d) { d.focus("popup"); };
  auto on_button = [](Desk& d) { d.focus("format"); };
  auto in_web = [](Desk& d) {
    d.d.edit([](Scene& s) {
      s.element("group")->role = Role::WebArea;
      s.element("group")->focusable = true;
    });
    d.focus("group");
  };
  auto in_list = [](Desk& d) {
    d.d.edit([](Scene& s) {
      s.element("group")->role = Role::List;
      s.element("group")->focusable = true;
    });
    d.focus("group");
  };
  run_rows({
      {"abc and a line feed in a messaging field", slack_field, "type", text_arg("abc\n"), "approval 2"},
      {"abc and a line feed in a TextEdit text area", text_area, "type", text_arg("abc\n"), "run 1"},
      // The window's default button could not be told (its walk was cut short): Return may send.
      {"return in a text area whose default button did not answer",
       [](Desk& d) {
         d.focus("area");
         d.d.edit([](Scene& s) { s.read_faults[{"win7", Question::DefaultButton}] = ReadFault{.timeout = true}; });
       },
       "key", text_arg("return"), "approval 2"},
      {"return in a text area", text_area, "key", text_arg("return"), "run 1"},
      // The focused element's role did not come: it may be a menu's, and where the keys go is
      // unknown.
      {"typing where the focus's role did not answer",
       [](Desk& d) {
         d.d.edit([](Scene& s) { s.read_faults[{"field", Question::Role}] = ReadFault{.timeout = true}; });
       },
       "type", text_arg("x"), "refused no_menus 1"},
      {"a line in the middle of a messaging field", slack_field, "type", text_arg("ab\ncd"), "refused one_move 1"},
      {"lines in a text area", text_area, "type", text_arg("ab\ncd\n"), "run 1"},
      {"tab a", nullptr, "key", text_arg("tab a"), "refused one_move 1"},
      {"a tab", nullptr, "key", text_arg("a tab"), "run 1"},
      {"cmd+q", nullptr, "key", text_arg("cmd+q"), "approval 2"},
      {"cmd+c", nullptr, "key", text_arg("cmd+c"), "run 1"},
      {"cmd+shift+3", nullptr, "key", text_arg("cmd+shift+3"), "refused blocked_shortcut 1"},
      {"typing into a pop-up button", popup, "type", text_arg("x"), "refused no_menus 1"},
      {"a letter on a pop-up button", popup, "key", text_arg("x"), "refused no_menus 1"},
      {"typing onto a button", on_button, "type", text_arg("x"), "refused not_text 1"},
      {"space on a plain labelled button", on_button, "key", text_arg("space"), "run 1"},
      {"hold_key a outside a text field", on_button, "hold_key", text_arg("a"), "refused not_text 1"},
      {"key j in a native list", in_list, "key", text_arg("j"), "run 1"},
      {"key j in a web area", in_web, "key", text_arg("j"), "refused not_text 1"},
      {"cmd+o in the Finder",
       [](Desk& d) {
         d.front(kFinder);
         d.focus("file");
       },
       "key", text_arg("cmd+o"), "approval 2"},
  });
}

TEST(Policy, PasteFollowsTheClipboardCount) {
  // The program's own copy moved the session's count: its paste goes through.
  Desk desk;
  desk.d.edit([](Scene& s) { s.clipboard = {9, {"public.utf8-plain-text"}, std::string("copied here")}; });
  desk.ctx.clipboard_count = 9;
  EXPECT_EQ(show(desk.check("key", text_arg("cmd+v"))), "run 1");
  // A copy made elsewhere since: refused.
  desk.d.edit([](Scene& s) { s.clipboard.change_count = 10; });
  EXPECT_EQ(show(desk.check("key", text_arg("cmd+v"))), "refused clipboard_outside 1");
  // ctrl+cmd+v is not a paste.
  EXPECT_FALSE(is_paste_key(desk.d.profile(), KeyCombo{KeyId{'v'}, Modifier::Super | Modifier::Ctrl}));
  EXPECT_TRUE(is_paste_key(desk.d.profile(),
                           KeyCombo{KeyId{'v'}, Modifier::Super | Modifier::Shift | Modifier::Alt | Modifier::Fn}));
  EXPECT_TRUE(desk.d.take_posted().empty());
}

TEST(Policy, AnOpenOrSavePanelCountsOnlyInsideASessionApp) {
  constexpr Pid kPanel = 120;
  auto panel_at = [](Rect bounds) {
    return [bounds](Desk& d) {
      d.d.edit([&](Scene& s) {
        s.apps.push_back(sim_app(kPanel, std::string(computer::profile::scene_profile().panel_services.front()), "Open and Save Panel Service"));
        s.windows.insert(s.windows.begin(), sim_window(40, kPanel, bounds));
        s.elements.push_back(
            sim_element("open", kPanel, 40, Role::Button, {bounds.x + 10, bounds.y + 10, 60, 20}, "Open"));
      });
    };
  };
  run_rows({
      {"a panel over TextEdit", panel_at({150, 150, 300, 200}), "left_click", click_at(170, 170), "run 1"},
      {"a panel reaching out of it", panel_at({150, 150, 300, 400}), "left_click", click_at(170, 170),
       "refused outside 1"},
  });
}

TEST(Policy, ServerClassWords) {
  EXPECT_EQ(server_class_of("look"), 0);
  EXPECT_EQ(server_class_of("act"), 1);
  EXPECT_EQ(server_class_of("consequential"), 2);
  EXPECT_EQ(server_class_of("never"), 3);
  EXPECT_EQ(server_class_of("Never"), 255);
  EXPECT_EQ(server_class_of(std::nullopt), 255);
  EXPECT_EQ(level_word(0), "look");
  EXPECT_EQ(level_word(2), "consequential");
  EXPECT_EQ(level_word(3), "never");
}

TEST(Policy, AppLists) {
  EXPECT_TRUE(app_in_list(AppList::Messaging, "com.tinyspeck.slackmacgap"));
  EXPECT_TRUE(app_in_list(AppList::Messaging, "exe:Slack.EXE"));
  EXPECT_TRUE(app_in_list(AppList::Messaging, "pkg:5319275a.whatsappdesktop_cv1g1gvanyjgm:WhatsApp.exe"));
  EXPECT_TRUE(app_in_list(AppList::Messaging, "pkg:Discord.App_x"));
  EXPECT_FALSE(app_in_list(AppList::Messaging, "com.TINYSPECK.slackmacgap"));
  EXPECT_TRUE(app_in_list(AppList::Writing, "com.apple.TextEdit"));
  EXPECT_TRUE(app_in_list(AppList::FileManager, "exe:explorer.exe"));
  EXPECT_FALSE(app_in_list(AppList::FileManager, "com.apple.TextEdit"));
  EXPECT_EQ(consequential_phrases().size(), 217u);
  EXPECT_EQ(macro_phrases().size(), 28u);
  EXPECT_TRUE(has_consequential_phrase("Don't Save"));
  EXPECT_TRUE(has_consequential_phrase("S'inscrire"));
  EXPECT_FALSE(has_consequential_phrase("Sender"));
  EXPECT_TRUE(has_macro_phrase("Record Macro…"));
}

// ---- re-activation after an approval ---------------------------------------------------------------

TEST(Reactivation, OnlyAStillAllowedUnblockedSessionApp) {
  const std::vector<RunningApp> apps = {kEditApp, {"com.apple.Terminal", "Terminal"}};
  EXPECT_EQ(app_to_reactivate("com.apple.TextEdit", apps), kEditApp);
  EXPECT_EQ(app_to_reactivate("com.apple.Notes", apps), std::nullopt);     // taken out of the session
  EXPECT_EQ(app_to_reactivate("com.apple.Terminal", apps), std::nullopt);  // blocked
  EXPECT_EQ(app_to_reactivate(std::nullopt, apps), std::nullopt);
}

// ---- the step checks -----------------------------------------------------------------------------------

// Runs a key action's steps as the executor does: the step check, then the post and the record.
std::string run_steps(Desk& desk, ops::InputPoster& poster, const ComputerAction& action,
                      const std::function<void(std::size_t)>& before_step, std::size_t& went_through) {
  const auto steps = describe_keys(action);
  went_through = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (before_step) before_step(i);
    const StepOutcome o = key_step_checks(desk.p, steps[i], i, steps.size() - 1, desk.ctx, desk.typed);
    if (!std::holds_alternative<GoOn>(o)) return show(o);
    if (steps[i].kind == ActionStep::Kind::Key)
      ops::hold_key(poster, steps[i].combo, 15);
    else
      ops::type_chunk(poster, steps[i].text);
    record_typed(steps[i], desk.typed);
    ++went_through;
  }
  return "done";
}

TEST(StepChecks, FocusMovingToAPasswordFieldStopsAtThatStep) {
  Desk desk;
  desk.d.edit([](Scene& s) {
    SimElement pw = sim_element("pw", kEdit, 7, Role::TextField, {110, 200, 200, 24});
    pw.subrole = Role::SecureText;
    pw.value = "topsecret";
    s.elements.push_back(pw);
  });
  ops::InputPoster poster(desk.p, desk.clock);
  const ComputerAction action = Key{*parse_key_sequence("a b c d e"), "a b c d e"};
  ASSERT_EQ(show(check_action(desk.p, action, desk.ctx, desk.typed)), "run 1");
  std::size_t through = 0;
  const std::string result = run_steps(
      desk, poster, action,
      [&](std::size_t i) {
        if (i == 2) desk.focus("pw");
      },
      through);
  EXPECT_EQ(result, "never secure_field");
  EXPECT_EQ(through, 2u);  // "2 of 5 keys went through"
  // Two chords went out, nothing after: four key events.
  EXPECT_EQ(desk.d.take_posted().size(), 4u);
  for (const auto& r : desk.d.take_reads()) EXPECT_FALSE(r.element == "pw" && r.question == Question::Value);
}

TEST(StepChecks, Rows) {
  const ActionStep a = ActionStep::key({KeyId{'a'}, {}});
  const ActionStep tab = ActionStep::key({KeyId::Tab, {}});
  const ActionStep ret = ActionStep::key({KeyId::Return, {}});
  const ActionStep paste = ActionStep::key({KeyId{'v'}, Modifier::Super});
  const ActionStep print = ActionStep::key({KeyId::Print, {}});
  const ActionStep text = ActionStep::of_text("hello");
  struct Case {
    std::string name;
    std::function<void(Desk&)> setup;
    ActionStep step;
    std::size_t index, last;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"a letter in the field", nullptr, a, 0, 1, "go on"},
      {"another app came to the front", [](Desk& d) { d.front(kNotes); }, a, 0, 1, "refused front_changed 1"},
      {"no app in front", [](Desk& d) { d.d.edit([](Scene& s) { s.front.reset(); }); }, a, 0, 1,
       "refused front_changed 1"},
      {"a menu opened",
       [](Desk& d) {
         d.d.edit([](Scene& s) {
           s.windows.insert(s.windows.begin(), sim_window(30, kEdit, {150, 24, 200, 300}, WindowKind::Menu));
         });
       },
       a, 0, 1, "refused no_menus 1"},
      {"Tab before the last step", nullptr, tab, 0, 1, "refused focus_moved 1"},
      {"Tab as the last step", nullptr, tab, 1, 1, "go on"},
      {"Return sends, unapproved", nullptr, ret, 1, 1, "refused needs_approval 2"},
      {"Return sends, approved", [](Desk& d) { d.ctx.approved = true; }, ret, 1, 1, "go on"},
      {"a system shortcut", nullptr, print, 0, 0, "refused blocked_shortcut 1"},
      {"a paste after a foreign copy", [](Desk& d) { d.ctx.clipboard_count = 4; }, paste, 0, 0,
       "refused clipboard_outside 1"},
      {"text into a button", [](Desk& d) { d.focus("format"); }, text, 0, 0, "refused not_text 1"},
      {"text into the field", nullptr, text, 0, 0, "go on"},
      {"a card completed with the field's value",
       [](Desk& d) { d.d.edit([](Scene& s) { s.element("field")->value = "4111 1111 1111 111"; }); },
       ActionStep::key({KeyId{'1'}, {}}), 0, 0, "never secret_text"},
      {"an IBAN completed by a text step",
       [](Desk& d) { d.d.edit([](Scene& s) { s.element("field")->value = "DE89 3704 0044 0532 01"; }); },
       ActionStep::of_text("30 00"), 0, 0, "never secret_text"},
      {"a user's word completed by a key step",
       [](Desk& d) {
         d.typed.key.fill(3);
         d.typed.buf = "correcthorse";
         secrets::commit_typed_word(d.typed);
         d.d.edit([](Scene& s) { s.element("field")->value = "correcthors"; });
       },
       ActionStep::key({KeyId{'e'}, {}}), 0, 0, "never secret_text"},
      {"a secure field takes Tab",
       [](Desk& d) { d.d.edit([](Scene& s) { s.element("field")->subrole = Role::SecureText; }); }, tab, 1, 1, "go on"},
      {"but not a letter", [](Desk& d) { d.d.edit([](Scene& s) { s.element("field")->subrole = Role::SecureText; }); },
       a, 0, 1, "never secure_field"},
  };
  for (const auto& c : cases) {
    Desk desk;
    if (c.setup) c.setup(desk);
    EXPECT_EQ(show(key_step_checks(desk.p, c.step, c.index, c.last, desk.ctx, desk.typed)), c.expected) << c.name;
    EXPECT_TRUE(desk.d.take_posted().empty()) << c.name;
  }
  // The front app's name is in the refusal.
  Desk desk;
  desk.front(kNotes);
  const StepOutcome o = key_step_checks(desk.p, a, 0, 0, desk.ctx, desk.typed);
  EXPECT_EQ(std::get<Refusal>(o).message, "Notes came to the front, so Talvenmir stopped.");
  // The locked form takes the watch's typed-text lock.
  InputWatch watch;
  EXPECT_EQ(show(check_key_step(desk.p, a, 0, 0, desk.ctx, watch)), "refused front_changed 1");
}

}  // namespace
