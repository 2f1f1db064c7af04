// A whole session through the windowed app against ordinary Debian apps on the X desktop of
// tests/x11/desktop.sh, as a new user would run one: a GTK 3 text editor with tabs (mousepad),
// zenity's password form and a question drawn with client-side decorations, and foreign
// CLIPBOARD selection set by xclip; then a Qt text editor with tabs (featherpad); then apps whose
// tables are long, with no menu bar: GTK's file chooser on a folder of 2,000 files and a list of
// 2,000 rows (zenity), which must take actions while no menu is open and refuse them while one is.
// What real apps cannot show is the fixture app's (x11_app_test, x11_desktop_test).
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "computer/messages.h"
#include "computer/x11/atspi_bus.h"
#include "support/child_process.h"
#include "support/windowed_app.h"
// Last: it brings Xlib's macros.
#include "support/x11_popups.h"

namespace {

using jsonx::Json;
using testing_support::eventually;
using testing_support::windows_of;
using namespace std::chrono_literals;
namespace bus = computer::x11::bus;

constexpr const char* kEditor = "/usr/bin/mousepad";
constexpr const char* kZenity = "/usr/bin/zenity";
constexpr const char* kXclip = "/usr/bin/xclip";
constexpr const char* kQtEditor = "/usr/bin/featherpad";
constexpr const char* kQtText = "Qt schreibt ✓ 𝄞\nzweite Zeile";

// A child with its standard output in a file and some variables of its own.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& out, const std::vector<std::string>& env = {}) {
    const std::vector<std::string> vars = testing_support::environment_with(env);
    pid = testing_support::spawn_child(argv, out, &vars);
  }
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    testing_support::stop_child(pid);
    pid = std::exchange(o.pid, -1);
    return *this;
  }
  ~Child() { testing_support::stop_child(pid); }
  bool exited() {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return pid <= 0;
  }
};

// Sets a selection the way another program would: xclip keeps owning it until it is replaced.
void own_selection(const std::string& selection, const std::string& text, const std::string& scratch) {
  testing_support::write_file(scratch, text);
  Child c({kXclip, "-selection", selection, "-i", scratch}, "/dev/null");
  eventually([&] { return c.exited(); }, 5s);  // xclip forks to serve the selection and exits
}

constexpr std::uint32_t kTable = 55;  // ATSPI_ROLE_TABLE

// The first showing element of `pid` named `name` with the role `role` (AT-SPI's numbering), and
// its screen place, found over the accessibility bus the way a screen reader would. A table's
// cells are not looked through.
struct Found {
  bus::Ref ref;
  computer::Rect place;
};
std::optional<Found> find_element(computer::platform::Pid pid, const std::string& name, std::uint32_t role) {
  bus::Connection c;
  const auto d = std::chrono::steady_clock::now() + 5s;
  auto apps = c.apps(d);
  if (!apps) return std::nullopt;
  for (const auto& app : *apps) {
    if (c.pid_of(app.name, d) != pid) continue;
    std::vector<bus::Ref> queue{app};
    for (std::size_t i = 0; i < queue.size() && i < 2000; ++i) {
      if (c.role(queue[i], d) == role && c.name(queue[i], d) == name) {
        auto e = c.extents(queue[i], bus::Coords::Screen, d);
        if (!e) return std::nullopt;
        return Found{queue[i], computer::Rect{static_cast<double>(e->x), static_cast<double>(e->y),
                                              static_cast<double>(e->width), static_cast<double>(e->height)}};
      }
      if (c.role(queue[i], d) == kTable) continue;
      if (auto kids = c.children(queue[i], d)) queue.insert(queue.end(), kids->begin(), kids->end());
    }
  }
  return std::nullopt;
}

// How many children an element says it has, asked over a connection of the test's own.
std::optional<std::int32_t> child_count(const bus::Ref& r) {
  std::string address;
  if (Display* dpy = XOpenDisplay(nullptr)) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "AT_SPI_BUS", False), 0, 4096, False,
                           AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data)
      address.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    XCloseDisplay(dpy);
  }
  if (address.empty()) return std::nullopt;
  DBusConnection* c = dbus_connection_open_private(address.c_str(), nullptr);
  if (!c) return std::nullopt;
  std::optional<std::int32_t> out;
  if (dbus_bus_register(c, nullptr)) {
    DBusMessage* m =
        dbus_message_new_method_call(r.name.c_str(), r.path.c_str(), "org.freedesktop.DBus.Properties", "Get");
    const char* iface = "org.a11y.atspi.Accessible";
    const char* prop = "ChildCount";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
    if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 2000, nullptr)) {
      DBusMessageIter it, v;
      if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &v);
        if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_INT32) {
          dbus_int32_t count = 0;
          dbus_message_iter_get_basic(&v, &count);
          out = count;
        }
      }
      dbus_message_unref(reply);
    }
    dbus_message_unref(m);
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return out;
}

// The screen place of the first showing element of `pid` named `name` with the role `role`
// (AT-SPI's numbering), found over the accessibility bus the way a screen reader would.
std::optional<computer::Rect> place_of(computer::platform::Pid pid, const std::string& name, std::uint32_t role) {
  auto found = find_element(pid, name, role);
  if (!found) return std::nullopt;
  return found->place;
}

using testing_support::at;
using testing_support::keys;

constexpr std::uint32_t kPushButton = 43;  // ATSPI_ROLE_PUSH_BUTTON

// A call sent again (up to three times) when its answer says the checks could not tell where the
// keys would go, or whether a menu has them: a read that does not answer in time on a loaded
// machine refuses the keys with nothing typed. `last_id` is the id of the call that answered.
Json act_again_when_unsure(testing_support::WindowedDriver& d, std::string& last_id, const std::string& id,
                           const std::string& name, const std::string& args) {
  Json r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    last_id = id + std::to_string(attempt);
    r = d.act(last_id, name, args);
    const bool menu_unknown = r["code"] == "no_menus" && r["content"] == computer::msg::kMenuUnknownMessage;
    if (r["code"] != "no_focus" && r["code"] != "not_text" && r["code"] != "unverifiable" && !menu_unknown) break;
  }
  return r;
}

// What the Qt editor's session gave.
struct QtRun {
  Json request, begun, typed, save_ask, saved;
  std::optional<computer::ops::FocusInfo> read_back;
  std::string saved_file;
  Child editor;
};

// A Qt editor with tabs: Qt offers its accessibility once the bus's switch is on, which the
// session's permission request turns on; a Linux editor takes a new line without asking, saving
// asks. Qt marks its tab bar's current tab focused whatever has the keyboard.
std::string qt_session(testing_support::WindowedDriver& d, const std::string& note, QtRun& r) {
  auto& desk = d.desk;
  r.request = d.call("computer_request", Json{{"kind", "accessibility"}});
  r.editor = Child({kQtEditor, note}, "/dev/null");
  if (!eventually([&] { return !windows_of(desk, r.editor.pid).empty(); }, 20s)) return "the Qt editor did not come up";
  const auto app = testing_support::app_when_listed(desk, r.editor.pid);
  if (!app) return "the Qt editor is not an app";
  r.begun = d.call("computer_begin", Json{{"apps", Json::array({{{"id", app->id}, {"name", "FeatherPad"}}})},
                                          {"words", testing_support::bar_words()}});
  if (!r.begun.contains("width")) return "computer_begin failed: " + r.begun.dump();
  std::optional<computer::ops::FocusInfo> focus;
  if (!eventually([&] {
        focus = computer::ops::focused_element(desk);
        return focus && focus->role == computer::platform::Role::TextArea;
      }, 15s))
    return "the Qt editor's text area never had the focus: " +
           (focus ? "role #" + std::to_string(static_cast<int>(focus->role)) + " in " +
                        (focus->app ? focus->app->id : "no app")
                  : std::string("the focus could not be read"));
  std::string last_id;
  auto retried = [&](const std::string& id, const std::string& name, const std::string& args) {
    return act_again_when_unsure(d, last_id, id, name, args);
  };
  r.typed = retried("qt-type", "type", keys(kQtText));
  eventually([&] {
    r.read_back = computer::ops::focused_element(desk);
    return r.read_back && r.read_back->value == kQtText;
  }, 10s);
  r.save_ask = retried("qt-save", "key", keys("ctrl+s"));
  if (r.save_ask["token"].is_string())
    r.saved = d.act(last_id, "key", keys("ctrl+s"), r.save_ask["token"].get<std::string>());
  eventually([&] { return testing_support::read_file(note).starts_with("Qt schreibt"); }, 5s);
  r.saved_file = testing_support::read_file(note);
  d.call("computer_end");
  return "";
}

// What a session on an app with a long table gave: each call's answer, in order, with the name of
// what it was for; and whether the menu opened for it came and went.
struct LongTable {
  std::vector<std::pair<std::string, Json>> answers;
  bool menu_shown = false, menu_gone = false;
  std::string failure;
  Json answer(const std::string& what) const {
    for (const auto& [name, a] : answers)
      if (name == what) return a;
    return Json("no call " + what);
  }
};

// A session on a zenity dialog whose table is long (it has no menu bar): a screenshot, a click on
// a row, a key, typing into the dialog's text field, which ctrl with the letter `to_text` opens;
// then, with the text field's context menu open, a click must be refused; after Escape, a
// screenshot runs again.
std::string long_table_session(testing_support::WindowedDriver& d, Child& dialog, const std::string& table_name,
                               std::int32_t cells, const std::string& key, char to_text, const std::string& text,
                               LongTable& r) {
  auto& desk = d.desk;
  if (!eventually([&] { return !windows_of(desk, dialog.pid).empty(); }, 20s)) return "the dialog did not come up";
  const auto app = testing_support::app_when_listed(desk, dialog.pid);
  if (!app) return "zenity is not an app";
  // Its table has all its rows on the bus (the file chooser reads its folder in its own time).
  std::optional<Found> table;
  if (!eventually(
          [&] {
            if (!table) table = find_element(dialog.pid, table_name, kTable);
            return table && child_count(table->ref).value_or(0) >= cells;
          },
          30s))
    return "the dialog's table never had its " + std::to_string(cells) + " cells";
  const Json begun = d.call("computer_begin", Json{{"apps", Json::array({{{"id", app->id}, {"name", "Zenity"}}})},
                                                   {"words", testing_support::bar_words()}});
  if (!begun.contains("width")) return "computer_begin failed: " + begun.dump();
  if (!eventually([&] { return desk.frontmost_pid() == dialog.pid; }, 10s)) return "zenity never came to the front";
  // The screenshot is the display's size here: its points are the screen's.
  const std::string row = at(table->place.x + table->place.width / 3, table->place.y + 60);
  const auto act = [&](const std::string& what, const std::string& name, const std::string& args) {
    r.answers.emplace_back(what, d.act(what, name, args));
  };
  act("screenshot", "screenshot", "{}");
  act("click", "left_click", row);
  act("key", "key", keys(key));
  act("open text", "key", keys(std::string("ctrl+") + to_text));
  const auto in_text = [&] {
    return eventually(
        [&] {
          auto f = computer::ops::focused_element(desk);
          return f && (f->role == computer::platform::Role::TextField || f->role == computer::platform::Role::ComboBox);
        },
        3s);
  };
  in_text();
  act("type", "type", keys(text));
  // The user opens the text field's context menu (shift+F10), opening the field first where the
  // session did not.
  using computer::platform::Key;
  using computer::platform::KeyEvent;
  using computer::platform::Modifier;
  const auto press = [&](Key k, Modifier m) {
    desk.post_key(KeyEvent{k, true, m});
    desk.post_key(KeyEvent{k, false, m});
  };
  if (r.answer("open text")["status"] != "ok") {
    press(static_cast<Key>(to_text), Modifier::Ctrl);
    if (!in_text()) return "the text field did not open";
  }
  press(Key::F10, Modifier::Shift);
  r.menu_shown =
      eventually([&] { return testing_support::popups_of(dialog.pid, "_NET_WM_WINDOW_TYPE_POPUP_MENU") > 0; }, 5s);
  if (r.menu_shown) {
    act("click with the menu open", "left_click", row);
    act("escape", "key", keys("Escape"));
    r.menu_gone =
        eventually([&] { return testing_support::popups_of(dialog.pid, "_NET_WM_WINDOW_TYPE_POPUP_MENU") == 0; }, 5s);
    act("screenshot after", "screenshot", "{}");
  }
  d.call("computer_end");
  return "";
}

// The two long tables: GTK's file chooser on a folder of 2,000 files (its table has 8,004 cells),
// and a list of 2,000 rows of three columns.
void long_tables(testing_support::WindowedDriver& d, const std::string& home, LongTable& chooser, LongTable& list) {
  const std::string folder = home + "/many";
  std::filesystem::create_directory(folder);
  {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char name[32];
    for (int i = 1; i <= 2000 && dir >= 0; ++i) {
      std::snprintf(name, sizeof name, "file-%04d.txt", i);
      const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    if (dir >= 0) close(dir);
  }
  {
    Child dialog({kZenity, "--file-selection", "--title=Pick a file", "--filename=" + folder + "/"},
                 home + "/chooser.out");
    // End goes to the last file; ctrl+L opens the location field.
    chooser.failure = long_table_session(d, dialog, "Files", 8000, "End", 'l', "notes-2026.txt", chooser);
  }
  {
    std::vector<std::string> argv = {kZenity,        "--list",        "--title=Rows",   "--text=Pick a row",
                                     "--column=Row", "--column=Name", "--column=Value", "--width=700",
                                     "--height=600"};
    for (int i = 1; i <= 2000; ++i) {
      argv.push_back("row " + std::to_string(i));
      argv.push_back("name-" + std::to_string(i));
      argv.push_back(std::to_string(i * 7));
    }
    Child dialog(argv, home + "/list.out");
    // End goes to the last row; ctrl+F opens the list's search field.
    list.failure = long_table_session(d, dialog, "", 6000, "End", 'f', "row 1999", list);
  }
}

void expect_long_table(const LongTable& r) {
  ASSERT_EQ(r.failure, "");
  for (const auto& [what, a] : r.answers) {
    std::string got = a.value("status", std::string("?"));
    if (a.contains("code") && a["code"].is_string()) got += " " + a["code"].get<std::string>();
    std::printf("  %s: %s\n", what.c_str(), got.c_str());
  }
  // No menu is open: every action runs.
  for (const char* what : {"screenshot", "click", "key", "open text", "type"}) {
    const Json a = r.answer(what);
    EXPECT_EQ(a["status"], "ok") << what << ": " << a.value("content", a.dump());
  }
  ASSERT_TRUE(r.menu_shown) << "the context menu never opened";
  const Json refused = r.answer("click with the menu open");
  EXPECT_EQ(refused["status"], "refused") << refused.value("content", refused.dump());
  EXPECT_EQ(refused["code"], "no_menus") << refused.value("content", refused.dump());
  // Because the menu is open, not because the app could not be read.
  EXPECT_EQ(refused["content"], computer::msg::kOpenMenuMessage);
  EXPECT_EQ(r.answer("escape")["status"], "ok") << r.answer("escape").value("content", "");
  EXPECT_TRUE(r.menu_gone) << "Escape did not close the menu";
  EXPECT_EQ(r.answer("screenshot after")["status"], "ok") << r.answer("screenshot after").value("content", "");
}

TEST(X11RealApps, ASessionOnDebianAppsThroughTheWindowedApp) {
  if (auto reason = testing_support::x11_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  for (const char* tool : {kEditor, kZenity, kXclip, kQtEditor})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "missing: " << tool << " (scripts/deps installs it)";
  testing_support::TempDir home;
  testing_support::use_home(home);
  // The apps' settings stay in memory: no settings daemon on the test desktop.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  const std::string note = home / "note.txt";
  testing_support::write_file(note, "");
  const std::string qt_note = home / "qt-note.txt";
  testing_support::write_file(qt_note, "");
  QtRun qt;
  LongTable chooser, list;

  Child editor({kEditor, note}, "/dev/null");
  ASSERT_GT(editor.pid, 0);
  Child form, question;

  // The text typed: accents, a symbol outside Latin-1, a character outside the BMP, and a new
  // line, which an editor takes without asking.
  const std::string text = "Grüße ✓ naïve 𝄞\nzweite Zeile";
  Json begun, typed, save_ask, saved, new_tab, second, paste, middle, print, super, user, tab, password, later;
  std::optional<computer::ops::FocusInfo> read_back, after_paste;
  std::string saved_file, second_value, later_out;
  int focus_answers = 0, focus_reads = 0;

  const auto debian_apps = [&](testing_support::WindowedDriver& d) -> std::string {
    auto& desk = d.desk;
    if (!eventually([&] { return !windows_of(desk, editor.pid).empty(); }, 20s)) return "the editor did not come up";
    const auto editor_app = testing_support::app_when_listed(desk, editor.pid);
    if (!editor_app) return "the editor is not an app";
    d.call("computer_set", Json{{"enabled", true}});
    begun = d.call("computer_begin", Json{{"apps", Json::array({{{"id", editor_app->id}, {"name", "Mousepad"}}})},
                                          {"words", testing_support::bar_words()}});
    if (!begun.contains("width")) return "computer_begin failed: " + begun.dump();
    eventually([&] {
      auto f = computer::ops::frontmost_app(desk);
      return f && f->id == editor_app->id;
    });
    // The editor's text area has the keyboard focus once its window is active.
    if (!eventually([&] {
          auto f = computer::ops::focused_element(desk);
          return f && f->role == computer::platform::Role::TextArea;
        }, 10s))
      return "the editor's text area never had the focus";

    // Typing in the editor, read back through the accessibility bus; saving asks first.
    // A read the checks make that does not answer in time on a loaded machine refuses the keys
    // (nothing typed), and, as that answer says, they are sent again.
    std::string last_id;
    auto retried = [&](const std::string& id, const std::string& name, const std::string& args) {
      return act_again_when_unsure(d, last_id, id, name, args);
    };
    typed = retried("type", "type", keys(text));
    // The editor takes the posted keys in its own time.
    eventually([&] {
      read_back = computer::ops::focused_element(desk);
      return read_back && read_back->value == text;
    }, 10s);
    save_ask = retried("save", "key", keys("ctrl+s"));
    if (save_ask["token"].is_string())
      saved = d.act(last_id, "key", keys("ctrl+s"), save_ask["token"].get<std::string>());
    eventually([&] { return testing_support::read_file(note) == text; }, 5s);
    saved_file = testing_support::read_file(note);

    // A new tab takes what is typed next.
    new_tab = d.act("tab", "key", keys("ctrl+n"));
    second = d.act("second", "type", keys("second tab"));
    if (auto f = computer::ops::focused_element(desk)) second_value = f->value.value_or("");

    // What another program put on the CLIPBOARD or the PRIMARY selection is never pasted.
    own_selection("clipboard", "copied elsewhere", home / "clip.txt");
    paste = d.act("paste", "key", keys("ctrl+v"));
    own_selection("primary", "selected elsewhere", home / "primary.txt");
    // In the middle of the editor's window: its text area.
    if (const auto wins = windows_of(desk, editor.pid); !wins.empty())
      middle = d.act("middle", "middle_click", at(wins.front().x + wins.front().width / 2,
                                                  wins.front().y + wins.front().height / 2));
    after_paste = computer::ops::focused_element(desk);

    // The system's keys.
    print = d.act("print", "key", keys("Print"));
    super = d.act("super", "key", keys("super"));

    // The focus is read every time while the app's own window is busy.
    std::promise<void> busy_started;
    std::atomic<bool> busy_done{false};
    d.platform.run_on_main([&] {
      busy_started.set_value();
      while (!busy_done.load()) std::this_thread::sleep_for(1ms);
    });
    busy_started.get_future().wait();
    for (focus_reads = 0; focus_reads < 10; ++focus_reads)
      if (auto f = computer::ops::focused_element(desk); f && f->role != computer::platform::Role::Absent)
        ++focus_answers;
    busy_done = true;

    // A password form: the name is typed, the password never.
    form = Child({kZenity, "--forms", "--title=Sign in", "--add-entry=User", "--add-password=Password"},
                 home / "form.out");
    if (!eventually([&] { return !windows_of(desk, form.pid).empty(); }, 20s)) return "the form did not come up";
    const auto zenity_app = testing_support::app_when_listed(desk, form.pid);
    if (!zenity_app) return "zenity is not an app";
    d.call("computer_allow", Json{{"app", {{"id", zenity_app->id}, {"name", "Zenity"}}}, {"always", false}});
    eventually([&] {
      auto f = computer::ops::frontmost_app(desk);
      return f && f->id == zenity_app->id;
    });
    user = d.act("user", "type", keys("alice"));
    tab = d.act("next", "key", keys("Tab"));
    password = d.act("password", "type", keys("hunter2"));
    form = Child();

    // A question whose window draws its own title bar: a labelled button acts without approval.
    question = Child({kZenity, "--question", "--title=Go on", "--text=Go on?", "--extra-button=Later"},
                     home / "question.out", {"GTK_CSD=1"});
    if (!eventually([&] { return !windows_of(desk, question.pid).empty(); }, 20s))
      return "the question did not come up";
    std::optional<computer::Rect> button;
    eventually([&] { return (button = place_of(question.pid, "Later", kPushButton)).has_value(); }, 10s);
    if (!button) return "no Later button on the accessibility bus";
    d.act("look", "screenshot", "{}");
    later = d.act("later", "left_click", at(button->x + button->width / 2, button->y + button->height / 2));
    eventually([&] { return question.exited(); }, 5s);
    later_out = testing_support::read_file(home / "question.out");

    d.call("computer_end");
    return qt_session(d, qt_note, qt);
  };
  const std::string failure = testing_support::run_windowed_app([&](testing_support::WindowedDriver& d) {
    const std::string why = debian_apps(d);
    // Whatever stopped the apps above, the long tables are tried on their own.
    d.call("computer_end");
    long_tables(d, home.path(), chooser, list);
    return why;
  });
  {
    SCOPED_TRACE("the file chooser on 2,000 files");
    std::printf("file chooser on 2,000 files:\n");
    expect_long_table(chooser);
  }
  {
    SCOPED_TRACE("the list of 2,000 rows");
    std::printf("list of 2,000 rows:\n");
    expect_long_table(list);
  }
  ASSERT_EQ(failure, "");

  EXPECT_EQ(begun, (Json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(typed["status"], "ok") << typed;
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->role, computer::platform::Role::TextArea);
  EXPECT_EQ(read_back->value, text);
  EXPECT_EQ(save_ask["status"], "needs_approval") << save_ask;
  EXPECT_EQ(saved["status"], "ok") << saved;
  EXPECT_EQ(saved_file, text);

  EXPECT_EQ(new_tab["status"], "ok") << new_tab;
  EXPECT_EQ(second["status"], "ok") << second;
  EXPECT_EQ(second_value, "second tab");

  EXPECT_EQ(paste["status"], "refused") << paste;
  EXPECT_EQ(paste["code"], "clipboard_outside") << paste;
  EXPECT_EQ(middle["status"], "refused") << middle;
  EXPECT_EQ(middle["code"], "clipboard_outside") << middle;
  ASSERT_TRUE(after_paste.has_value());
  EXPECT_EQ(after_paste->value, "second tab");

  EXPECT_EQ(print["code"], "blocked_shortcut") << print;
  EXPECT_TRUE(print["image"].is_null()) << print;
  EXPECT_EQ(super["code"], "blocked_shortcut") << super;

  EXPECT_EQ(focus_answers, focus_reads) << "the focus read did not answer while the window was busy";

  EXPECT_EQ(user["status"], "ok") << user;
  EXPECT_EQ(tab["status"], "ok") << tab;
  EXPECT_EQ(password["status"], "never") << password;
  EXPECT_EQ(password["code"], "secure_field") << password;

  EXPECT_EQ(later["status"], "ok") << later;
  EXPECT_EQ(later_out, "Later\n");

  EXPECT_EQ(qt.request["accessibility"], true) << qt.request;
  EXPECT_EQ(qt.typed["status"], "ok") << qt.typed;
  ASSERT_TRUE(qt.read_back.has_value());
  EXPECT_EQ(qt.read_back->role, computer::platform::Role::TextArea);
  EXPECT_EQ(qt.read_back->value, kQtText);
  EXPECT_EQ(qt.save_ask["status"], "needs_approval") << qt.save_ask;
  EXPECT_EQ(qt.saved["status"], "ok") << qt.saved;
  EXPECT_EQ(qt.saved_file.substr(0, qt.saved_file.find_last_not_of('\n') + 1), kQtText);
}

}  // namespace
