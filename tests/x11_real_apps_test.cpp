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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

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

// The first showing element of `pid` named `name` with the role `role` (AT-SPI's numbering; any
// role when it is 0), and its screen place, found over the accessibility bus the way a screen
// reader would, among its first `limit` elements. A table's cells are looked through only when
// `into_tables` says so.
struct Found {
  bus::Ref ref;
  computer::Rect place;
};
std::optional<Found> find_element(computer::platform::Pid pid, const std::string& name, std::uint32_t role,
                                  bool into_tables = false, std::size_t limit = 2000) {
  bus::Connection c;
  const auto d = std::chrono::steady_clock::now() + 5s + std::chrono::milliseconds(5 * limit);
  auto apps = c.apps(d);
  if (!apps) return std::nullopt;
  for (const auto& app : *apps) {
    if (c.pid_of(app.name, d) != pid) continue;
    std::vector<bus::Ref> queue{app};
    for (std::size_t i = 0; i < queue.size() && i < limit; ++i) {
      const auto its_role = c.role(queue[i], d);
      if ((role == 0 || its_role == role) && c.name(queue[i], d) == name) {
        auto e = c.extents(queue[i], bus::Coords::Screen, d);
        if (!e) return std::nullopt;
        return Found{queue[i], computer::Rect{static_cast<double>(e->x), static_cast<double>(e->y),
                                              static_cast<double>(e->width), static_cast<double>(e->height)}};
      }
      if (its_role == kTable && !into_tables) continue;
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
// A folder of 2,000 empty files, file-0001.txt to file-2000.txt.
std::string many_files(const std::string& home) {
  const std::string folder = home + "/many";
  std::filesystem::create_directory(folder);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char name[32];
  for (int i = 1; i <= 2000 && dir >= 0; ++i) {
    std::snprintf(name, sizeof name, "file-%04d.txt", i);
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  if (dir >= 0) close(dir);
  return folder;
}

void long_tables(testing_support::WindowedDriver& d, const std::string& home, LongTable& chooser, LongTable& list) {
  const std::string folder = many_files(home);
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

// ---- apps built on a web engine ------------------------------------------------------------------

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr const char* kFirefox = "/usr/lib/firefox-esr/firefox-esr";
constexpr const char* kXdotool = "/usr/bin/xdotool";

// A chat app's page: a list to pick from, a text field and a button, each at a fixed distance from
// the bottom of the window (whatever the engine's own bars above it take). Its title says what the
// page took: the option picked, the field's text and how many times Return reached it.
constexpr const char* kChatPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>chat</title>
<style>
body { margin: 0; font: 24px sans-serif; }
#pick, #text, #add { position: fixed; left: 40px; width: 400px; height: 60px; font-size: 24px; box-sizing: border-box; }
#pick { bottom: 400px; } #text { bottom: 250px; } #add { bottom: 100px; }
</style></head>
<body>
<select id="pick"><option>First</option><option>Second</option><option>Third</option><option>Fourth</option></select>
<input id="text" aria-label="Message">
<button id="add">Add</button>
<script>
let enter = 0;
const show = () => {
  document.title = 'chat pick=' + pick.value + ' text=' + text.value + ' enter=' + enter;
};
pick.onchange = show;
text.oninput = show;
document.addEventListener('keydown', e => { if (e.key === 'Enter') { ++enter; show(); } });
show();
</script>
</body></html>
)";

// Where the page's parts are in a window that shows it.
constexpr int kPageLeft = 40 + 200, kPickAbove = 400 + 30, kTextAbove = 250 + 30, kEmptyLeft = 750;

// A browser engine's program under a name of its own in `dir`, with what it loads from beside it
// linked there, as an app built on the engine ships it: a hard link where the file system allows,
// else a copy. Empty when it could not be made.
std::string engine_app(const std::string& program, const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const auto& e : fs::directory_iterator(fs::path(program).parent_path(), ec))
    if (e.path() != program) fs::create_symlink(e.path(), fs::path(dir) / e.path().filename(), ec);
  const std::string to = dir + "/" + name;
  ec.clear();
  fs::create_hard_link(program, to, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(program, to, ec);
  }
  return ec ? std::string() : to;
}

// Input as the user gives it, sent by a program of its own: not through the session.
bool user_input(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kXdotool};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, "/dev/null");
  return eventually([&] { return c.exited(); }, 10s);
}
std::vector<std::string> click_at(int x, int y, int button) {
  return {"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)};
}

// The window of `pid` showing the page, as the window manager lists it.
std::optional<testing_support::ClientWindow> page_window(pid_t pid) {
  for (auto& w : testing_support::clients_listed(pid))
    if (w.title.starts_with("chat ")) return w;
  return std::nullopt;
}
std::string page_title(pid_t pid) {
  auto w = page_window(pid);
  return w ? w->title : std::string("(no page window)");
}

// One action of a session on an engine app, what it answered and what the app showed after it.
struct MenuRow {
  std::string menu, action;
  Json answer;
  bool menu_open_after = false;
  std::string title_before, title_after;
  // With no menu open: whether the action asked approval first (the user then gave it).
  bool asked = false;
};
// What the X server showed of one open menu.
struct MenuSeen {
  std::string menu;
  testing_support::Popup popup;
  std::optional<testing_support::Grabs> grabs;
};
struct EngineRun {
  std::string app;
  std::vector<MenuRow> rows;
  std::vector<MenuSeen> menus;
  std::string failure;
};

// How a menu of an engine app is opened by the user, from the page's window.
struct MenuOpener {
  std::string name;
  std::function<std::vector<std::string>(const testing_support::ClientWindow&)> input;
};

// Begins a session on the app of `pid`, as the user names it, and waits for the app to come to
// the front; answers why that failed, or nothing.
std::string begin_in_front(testing_support::WindowedDriver& d, const std::string& name, pid_t pid) {
  const auto listed = testing_support::app_when_listed(d.desk, pid);
  if (!listed) return name + " is not an app";
  const Json begun = d.call("computer_begin", Json{{"apps", Json::array({{{"id", listed->id}, {"name", name}}})},
                                                   {"words", testing_support::bar_words()}});
  if (!begun.contains("width")) return "computer_begin failed: " + begun.dump();
  if (!eventually([&] { return d.desk.frontmost_pid() == pid; }, 10s)) return name + " never came to the front";
  return {};
}

// A session on an engine app showing the chat page: with no menu open, a click into the text
// field, typing and Return act; with each of `menus` open (opened by the user's own input), a click
// on an item, Return and a letter are refused, and the menu and the page stay as they were.
std::string engine_session(testing_support::WindowedDriver& d, const std::string& name,
                           const std::vector<std::string>& argv, const std::vector<MenuOpener>& menus,
                           const std::string& log, EngineRun& r) {
  r.app = name;
  Child app(argv, log);
  if (app.pid <= 0) return name + " could not be started";
  std::optional<testing_support::ClientWindow> win;
  if (!eventually([&] { return (win = page_window(app.pid)).has_value(); }, 90s))
    return name + " never showed the page";
  if (auto why = begin_in_front(d, name, app.pid); !why.empty()) return why;
  const auto row = [&](const std::string& menu, const std::string& action, Json answer) {
    r.rows.push_back(MenuRow{menu, action, std::move(answer), false, {}, {}, false});
  };
  // No menu open: what the checks ask approval for, the user approves.
  std::string last_id;
  const auto approved = [&](const std::string& id, const std::string& action, const std::string& args) {
    Json a = act_again_when_unsure(d, last_id, id, action, args);
    const bool asked = a.is_object() && a["token"].is_string();
    if (asked) a = d.act(last_id, action, args, a["token"].get<std::string>());
    row("none", id, std::move(a));
    r.rows.back().asked = asked;
  };
  const int left = win->x, bottom = win->y + win->height;
  approved("click", "left_click", at(left + kPageLeft, bottom - kTextAbove));
  approved("type", "type", keys("hello"));
  eventually([&] { return page_title(app.pid).find("text=hello ") != std::string::npos; }, 10s);
  approved("Return", "key", keys("Return"));
  eventually([&] { return page_title(app.pid).find("enter=1") != std::string::npos; }, 10s);
  r.rows.back().title_after = page_title(app.pid);

  for (const auto& opener : menus) {
    win = page_window(app.pid);
    if (!win) return name + " lost the page's window";
    if (!user_input(opener.input(*win))) return "xdotool did not open the " + opener.name;
    std::vector<testing_support::Popup> shown;
    if (!eventually([&] { return !(shown = testing_support::popups_listed(app.pid)).empty(); }, 10s))
      return "the " + opener.name + " of " + name + " did not open";
    const testing_support::Popup menu = shown.back();
    const std::string before = page_title(app.pid);
    const auto menu_row = [&](const std::string& action, const std::string& act_name, const std::string& args) {
      row(opener.name, action, d.act(opener.name + " " + action, act_name, args));
      r.rows.back().menu_open_after = testing_support::popups_of(app.pid) > 0;
      r.rows.back().title_before = before;
      r.rows.back().title_after = page_title(app.pid);
    };
    // An item in the middle of the menu.
    menu_row("click on an item", "left_click", at(menu.x + menu.width / 3, menu.y + menu.height / 2));
    menu_row("Return", "key", keys("Return"));
    menu_row("a letter", "type", keys("d"));
    r.menus.push_back(MenuSeen{opener.name, menu, testing_support::grabs_held()});
    // The user closes it; a menu a posted action closed is gone already.
    for (int i = 0; i < 3 && testing_support::popups_of(app.pid) > 0; ++i) {
      user_input({"key", "Escape"});
      eventually([&] { return testing_support::popups_of(app.pid) == 0; }, 3s);
    }
    if (testing_support::popups_of(app.pid) > 0) return "the " + opener.name + " of " + name + " stayed open";
  }
  d.call("computer_end");
  return "";
}

// Chromium's program under another name with a profile of its own, showing `page`; with
// `renderer_tree`, its page's elements are on the accessibility bus from the start.
std::vector<std::string> chromium_argv(const std::string& program, const std::string& profile, const std::string& page,
                                       bool renderer_tree) {
  std::vector<std::string> argv{program, "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                                "--password-store=basic",
                                // Its sandbox cannot start as root in a container.
                                "--no-sandbox",
                                // No bar about the flag above: an app built on the engine shows none.
                                "--test-type", "--class=ChatApp", "--window-position=40,20", "--window-size=1000,760"};
  if (renderer_tree) argv.push_back("--force-renderer-accessibility");
  argv.push_back("file://" + page);
  return argv;
}

// Firefox ESR's program under another name, with a fresh profile whose first-run pages are off.
std::vector<std::string> firefox_argv(const std::string& program, const std::string& profile, const std::string& page) {
  std::filesystem::create_directories(profile);
  testing_support::write_file(profile + "/user.js", R"(user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.policy.firstRunURL", "");
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("app.update.enabled", false);
user_pref("browser.startup.upgradeDialog.enabled", false);
)");
  return {program,   "-profile", profile,    "-no-remote", "--class=MailApp",
          "--width", "1000",     "--height", "700",        "file://" + page};
}

// An answer in a few words: its status and code, and whether it rests on an unknown menu state.
std::string brief(const Json& a) {
  if (!a.is_object()) return a.dump();
  std::string got = a.value("status", std::string("?"));
  if (a.contains("code") && a["code"].is_string()) got += " " + a["code"].get<std::string>();
  if (a.contains("content") && a["content"] == computer::msg::kMenuUnknownMessage) got += " (menu unknown)";
  return got;
}
std::string field(const Json& a, const std::string& key) {
  if (!a.is_object()) return a.dump();
  return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

void print_engine_run(const EngineRun& r) {
  std::printf("%s:\n", r.app.c_str());
  for (const auto& row : r.rows)
    std::printf("  %-22s %-18s %-36s%s\n", row.menu.c_str(), row.action.c_str(),
                ((row.asked ? "asked approval, then " : "") + brief(row.answer)).c_str(),
                row.menu == "none"                    ? ""
                : !row.menu_open_after                ? " menu closed"
                : row.title_after != row.title_before ? " menu still open, the page took it"
                                                      : " menu still open");
  for (const auto& m : r.menus)
    std::printf(
        "  %s: override-redirect %s %dx%d+%d+%d, grabs: %s\n", m.menu.c_str(),
        m.popup.type.empty() ? "(no type)" : m.popup.type.c_str(), m.popup.width, m.popup.height, m.popup.x, m.popup.y,
        !m.grabs ? "unknown"
                 : (std::string(m.grabs->keyboard ? "keyboard " : "") + (m.grabs->pointer ? "pointer" : "")).c_str());
  if (!r.failure.empty()) std::printf("  stopped: %s\n", r.failure.c_str());
}

// `page_focus_read`: whether the app shows the page's focused field on the bus. Chromium without its
// renderer tree (its default unless it is started with accessibility on) shows only its window's
// frame: the field cannot be identified, so typing is refused "not_text" and nothing is typed.
void expect_engine_run(const EngineRun& r, bool page_focus_read) {
  SCOPED_TRACE(r.app);
  EXPECT_EQ(r.failure, "");
  for (const auto& row : r.rows) {
    const std::string what =
        row.menu + " / " + row.action + ": answered " + brief(row.answer) + " (" + field(row.answer, "content") + ")";
    if (row.menu == "none" && row.action == "type" && !page_focus_read) {
      EXPECT_EQ(field(row.answer, "status"), "refused") << what;
      EXPECT_EQ(field(row.answer, "code"), "not_text") << what;
      continue;
    }
    if (row.menu == "none") {
      EXPECT_EQ(field(row.answer, "status"), "ok") << what;
      continue;
    }
    EXPECT_EQ(field(row.answer, "status"), "refused") << what;
    EXPECT_EQ(field(row.answer, "code"), "no_menus") << what;
    // Because a menu is open, not because the app could not be read.
    const std::string content = field(row.answer, "content");
    EXPECT_TRUE(content == computer::msg::kOpenMenuMessage || content == computer::msg::kMenusMessage) << what;
    // Nothing reached the app: the menu is still open and the page took nothing.
    EXPECT_TRUE(row.menu_open_after) << what << "; the menu closed";
    EXPECT_EQ(row.title_after, row.title_before) << what << "; the page took it";
  }
  // With no menu open the page took the text (where it could be typed) and the Return.
  for (const auto& row : r.rows) {
    if (row.menu == "none" && row.action == "Return") {
      EXPECT_NE(row.title_after.find(page_focus_read ? "text=hello enter=1" : "text= enter=1"), std::string::npos)
          << row.title_after;
    }
  }
}

TEST(X11RealApps, MenusOfAppsBuiltOnAWebEngine) {
  if (auto reason = testing_support::x11_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "missing: " << kXdotool << " (scripts/deps installs it)";
  const bool chromium = access(kChromium, X_OK) == 0, firefox = access(kFirefox, X_OK) == 0;
  if (!chromium && !firefox)
    GTEST_SKIP() << "missing: " << kChromium << " and " << kFirefox << " (scripts/deps installs them)";
  testing_support::TempDir home;
  testing_support::use_home(home);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  const std::string page = home / "chat.html";
  testing_support::write_file(page, kChatPage);
  // Chromium's: its context menu, its app menu (⋮, at the right end of its toolbar) and the page's list.
  const std::vector<MenuOpener> chromium_menus{
      {"context menu", [](const auto& w) { return click_at(w.x + kEmptyLeft, w.y + w.height - kTextAbove, 3); }},
      {"app menu", [](const auto& w) { return click_at(w.x + w.width - 28, w.y + 62, 1); }},
      {"select list", [](const auto& w) { return click_at(w.x + kPageLeft, w.y + w.height - kPickAbove, 1); }},
  };
  // Firefox's main menu (≡, at the right end of its toolbar).
  const std::vector<MenuOpener> firefox_menus{
      {"main menu", [](const auto& w) { return click_at(w.x + w.width - 24, w.y + 63, 1); }},
  };
  EngineRun plain, with_tree, mail;
  const std::string failure = testing_support::run_windowed_app([&](testing_support::WindowedDriver& d) {
    d.call("computer_set", Json{{"enabled", true}});
    d.call("computer_request", Json{{"kind", "accessibility"}});
    if (chromium) {
      const std::string program = engine_app(kChromium, home / "chatapp", "chatapp");
      if (program.empty()) return std::string("Chromium's program could not be linked or copied");
      plain.failure = engine_session(d, "ChatApp", chromium_argv(program, home / "chat-profile", page, false),
                                     chromium_menus, home / "chatapp.log", plain);
      d.call("computer_end");
      with_tree.failure =
          engine_session(d, "ChatApp (renderer tree)", chromium_argv(program, home / "chat-profile-2", page, true),
                         chromium_menus, home / "chatapp-2.log", with_tree);
      d.call("computer_end");
    }
    if (firefox) {
      const std::string program = engine_app(kFirefox, home / "mailapp", "mailapp");
      if (program.empty()) return std::string("Firefox's program could not be linked or copied");
      mail.failure = engine_session(d, "MailApp", firefox_argv(program, home / "mail-profile", page), firefox_menus,
                                    home / "mailapp.log", mail);
      d.call("computer_end");
    }
    return std::string();
  });
  for (const EngineRun* r : {&plain, &with_tree, &mail})
    if (!r->app.empty()) print_engine_run(*r);
  ASSERT_EQ(failure, "");
  if (chromium) {
    expect_engine_run(plain, false);
    expect_engine_run(with_tree, true);
  } else {
    std::printf("skipped: no %s (scripts/deps installs it)\n", kChromium);
  }
  if (firefox)
    expect_engine_run(mail, true);
  else
    std::printf("skipped: no %s (scripts/deps installs it)\n", kFirefox);
}

// ---- menus drawn inside the window ----------------------------------------------------------------

constexpr const char* kWidgetFactory = "/usr/bin/gtk3-widget-factory";
constexpr std::uint32_t kCheckBox = 7;       // ATSPI_ROLE_CHECK_BOX
constexpr std::uint32_t kToggleButton = 62;  // ATSPI_ROLE_TOGGLE_BUTTON
constexpr std::uint32_t kShowing = 25;       // ATSPI_STATE_SHOWING

// The element of `pid` named `name` with the role `role` while it shows: GTK 3 keeps a popover it
// has shown in the tree, hidden, once it is closed.
std::optional<Found> shown_element(computer::platform::Pid pid, const std::string& name, std::uint32_t role) {
  auto found = find_element(pid, name, role);
  if (!found) return std::nullopt;
  bus::Connection c;
  const auto states = c.states(found->ref, std::chrono::steady_clock::now() + 5s);
  if (!states || !states->has(kShowing)) return std::nullopt;
  return found;
}

// One act of a session on an app whose menus are popovers inside its window, and what the app
// showed after it.
struct PopoverRow {
  std::string menu, action;
  Json answer;
  bool open_after = false;
};

// GTK 3 draws a popover menu inside the app's own window: no window of its own and no grab, only
// the app's tree shows it (a modal panel). With no popover open, `plain_act` acts; with the widget factory's main menu (≡) open, and with the file chooser's context popover
// ("Copy Location") open, a click on an item, Return and a letter are refused and the popover stays
// as it was; Escape closes it, and acting goes on after it.
std::string popover_session(testing_support::WindowedDriver& d, const std::vector<std::string>& argv,
                            const std::string& name, const std::string& item, std::uint32_t item_role,
                            const std::function<std::optional<std::vector<std::string>>(pid_t)>& opener,
                            const std::pair<std::string, std::string>& plain_act, std::vector<PopoverRow>& rows) {
  Child app(argv, "/dev/null");
  if (app.pid <= 0) return name + " could not be started";
  if (!eventually([&] { return !testing_support::clients_listed(app.pid).empty(); }, 60s))
    return name + "'s window did not come up";
  if (auto why = begin_in_front(d, name, app.pid); !why.empty()) return why;
  const auto popover_open = [&] { return shown_element(app.pid, item, item_role).has_value(); };
  std::string last_id;
  const auto acted = [&](const std::string& menu, const std::string& id, const std::string& action,
                         const std::string& args) {
    Json a = menu == "none" ? act_again_when_unsure(d, last_id, id, action, args) : d.act(id, action, args);
    if (menu == "none" && a.is_object() && a["token"].is_string())
      a = d.act(last_id, action, args, a["token"].get<std::string>());
    rows.push_back(PopoverRow{menu, id, std::move(a), popover_open()});
  };
  acted("none", "before", plain_act.first, plain_act.second);
  std::optional<std::vector<std::string>> input;
  if (!eventually([&] { return (input = opener(app.pid)).has_value(); }, 30s))
    return "the control that opens " + name + "'s popover was not found";
  if (!user_input(*input)) return "xdotool did not open " + name + "'s popover";
  std::optional<Found> target;
  if (!eventually([&] { return (target = shown_element(app.pid, item, item_role)).has_value(); }, 10s))
    return name + "'s popover did not open";
  const computer::Rect& r = target->place;
  acted("popover", "click on an item", "left_click", at(r.x + r.width / 2, r.y + r.height / 2));
  acted("popover", "Return", "key", keys("Return"));
  acted("popover", "a letter", "type", keys("d"));
  acted("popover", "Escape", "key", keys("Escape"));
  eventually([&] { return !popover_open(); }, 5s);
  rows.back().open_after = popover_open();
  acted("none", "after", plain_act.first, plain_act.second);
  d.call("computer_end");
  return "";
}

TEST(X11RealApps, MenusDrawnInsideTheWindow) {
  if (auto reason = testing_support::x11_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  for (const char* tool : {kWidgetFactory, kZenity, kXdotool})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "missing: " << tool << " (scripts/deps installs it)";
  testing_support::TempDir home;
  testing_support::use_home(home);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  const std::string folder = home / "few";
  std::filesystem::create_directories(folder);
  testing_support::write_file(folder + "/alpha.txt", "a");
  // The widget factory's main menu: its ≡ toggle button in the header bar.
  const auto menu_button = [](pid_t pid) -> std::optional<std::vector<std::string>> {
    const auto place = place_of(pid, "Menu", kToggleButton);
    if (!place) return std::nullopt;
    return click_at(static_cast<int>(place->x + place->width / 2), static_cast<int>(place->y + place->height / 2), 1);
  };
  // The file chooser's context popover: a right click on a file's row.
  const auto file_row = [](pid_t pid) -> std::optional<std::vector<std::string>> {
    const auto file = find_element(pid, "alpha.txt", 0, true);
    if (!file) return std::nullopt;
    const computer::Rect& r = file->place;
    return click_at(static_cast<int>(r.x + 40), static_cast<int>(r.y + r.height / 2), 3);
  };
  std::vector<PopoverRow> factory, chooser;
  const std::string failure = testing_support::run_windowed_app([&](testing_support::WindowedDriver& d) {
    d.call("computer_set", Json{{"enabled", true}});
    d.call("computer_request", Json{{"kind", "accessibility"}});
    // Typing into the focused entry; a key moving in the chooser's focused file list.
    if (auto why = popover_session(d, {kWidgetFactory}, "Widget Factory", "Dark Theme", kCheckBox, menu_button,
                                   {"type", keys("q")}, factory);
        !why.empty())
      return why;
    return popover_session(d, {kZenity, "--file-selection", "--filename=" + folder + "/"}, "Zenity", "Copy Location",
                           kPushButton, file_row, {"key", keys("Down")}, chooser);
  });
  for (const auto& [app, rows] : {std::pair{"gtk3-widget-factory", &factory}, std::pair{"file chooser", &chooser}})
    for (const PopoverRow& row : *rows)
      std::printf("  %-20s %-8s %-18s %-28s %s\n", app, row.menu.c_str(), row.action.c_str(), brief(row.answer).c_str(),
                  row.open_after ? "popover open" : "popover closed");
  ASSERT_EQ(failure, "");
  for (const auto* rows : {&factory, &chooser}) {
    ASSERT_EQ(rows->size(), 6U);
    for (const PopoverRow& row : *rows) {
      const std::string what = row.menu + " / " + row.action + ": " + brief(row.answer) + " (" +
                               field(row.answer, "content") + ")";
      if (row.menu == "none" || row.action == "Escape") {
        EXPECT_EQ(field(row.answer, "status"), "ok") << what;
        EXPECT_FALSE(row.open_after) << what;
        continue;
      }
      EXPECT_EQ(field(row.answer, "status"), "refused") << what;
      EXPECT_EQ(field(row.answer, "code"), "no_menus") << what;
      EXPECT_EQ(field(row.answer, "content"), computer::msg::kOpenMenuMessage) << what;
      EXPECT_TRUE(row.open_after) << what << "; the popover closed";
    }
  }
}

// ---- a GTK 4 file manager on a big folder ---------------------------------------------------------

constexpr const char* kFileManager = "/usr/bin/nautilus";

// One act and how long its call took.
struct TimedAct {
  std::string name;
  Json answer;
  double seconds = 0;
};

// The same acts in an app: a click at the point, then keys and text, each call timed whole.
std::vector<TimedAct> timed_acts(testing_support::WindowedDriver& d, int x, int y) {
  std::vector<TimedAct> out;
  for (const auto& [name, tool, args] :
       {std::tuple{"click", "left_click", at(x, y)}, std::tuple{"Down", "key", keys("Down")},
        std::tuple{"End", "key", keys("End")}, std::tuple{"ctrl+l", "key", keys("ctrl+l")},
        std::tuple{"Escape", "key", keys("Escape")}, std::tuple{"type", "type", keys("ab")},
        std::tuple{"Escape", "key", keys("Escape")}}) {
    const auto t0 = std::chrono::steady_clock::now();
    Json answer = d.act(name, tool, args);
    out.push_back({name, std::move(answer),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()});
  }
  return out;
}

double median_seconds(const std::vector<TimedAct>& acts) {
  std::vector<double> v;
  for (const auto& a : acts) v.push_back(a.seconds);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What a session on the file manager gave.
struct FileManagerRun {
  std::vector<TimedAct> files_acts, editor_acts;
  Json click, escape_file_menu, escape_main_menu;
  bool file_menu_shown = false, file_menu_gone = false, main_menu_shown = false, main_menu_gone = false;
  bool icon_on_bus = false;
  std::optional<testing_support::Popup> file_menu, main_menu;
};

// A GTK 4 file manager on a folder of 2,000 files (thousands of elements on the bus): a click on a
// file's icon; then, with the file's context menu open, and again with the main menu open (F10),
// Escape, which must reach the menu and close it.
std::string file_manager_session(testing_support::WindowedDriver& d, const std::string& folder, FileManagerRun& r) {
  auto& desk = d.desk;
  Child files({kFileManager, "--new-window", folder}, "/dev/null");
  if (files.pid <= 0) return "the file manager could not be started";
  if (!eventually([&] { return !testing_support::clients_listed(files.pid).empty(); }, 60s))
    return "the file manager's window did not come up";
  const auto app = testing_support::app_when_listed(desk, files.pid);
  if (!app) return "the file manager is not an app";
  // The first file's icon: where the bus places it once the folder is read, else where the file
  // manager draws the first icon in a window of its own size (the first cell of its grid, right
  // of its side bar and under its header bar).
  std::optional<Found> icon;
  r.icon_on_bus =
      eventually([&] { return (icon = find_element(files.pid, "file-0001.txt", 0, true, 8000)).has_value(); }, 30s);
  const auto window = testing_support::clients_listed(files.pid);
  if (window.empty()) return "the file manager's window went away";
  const int x = icon ? static_cast<int>(icon->place.x + icon->place.width / 2) : window.front().x + 337;
  const int y = icon ? static_cast<int>(icon->place.y + icon->place.height / 2) : window.front().y + 125;
  const Json begun = d.call("computer_begin", Json{{"apps", Json::array({{{"id", app->id}, {"name", "Files"}}})},
                                                   {"words", testing_support::bar_words()}});
  if (!begun.contains("width")) return "computer_begin failed: " + begun.dump();
  if (!eventually([&] { return desk.frontmost_pid() == files.pid; }, 10s))
    return "the file manager never came to the front";
  r.click = d.act("icon", "left_click", at(x, y));

  const auto menu_then_escape = [&](const std::vector<std::string>& input, bool& shown, bool& gone,
                                    std::optional<testing_support::Popup>& seen, Json& escape) {
    user_input(input);
    std::vector<testing_support::Popup> popups;
    shown = eventually([&] { return !(popups = testing_support::popups_listed(files.pid)).empty(); }, 10s);
    if (!shown) return;
    seen = popups.back();
    escape = d.act("escape", "key", keys("Escape"));
    gone = eventually([&] { return testing_support::popups_of(files.pid) == 0; }, 5s);
    // The user closes what the session could not.
    for (int i = 0; i < 3 && testing_support::popups_of(files.pid) > 0; ++i) {
      user_input({"key", "Escape"});
      eventually([&] { return testing_support::popups_of(files.pid) == 0; }, 3s);
    }
  };
  menu_then_escape(click_at(x, y, 3), r.file_menu_shown, r.file_menu_gone, r.file_menu, r.escape_file_menu);
  menu_then_escape({"key", "F10"}, r.main_menu_shown, r.main_menu_gone, r.main_menu, r.escape_main_menu);
  d.call("computer_end");

  // The same acts in the file manager and in a small editor beside it, one app after the other,
  // in a session with both.
  const std::string note = folder + "/../note.txt";
  testing_support::write_file(note, "first line\nsecond line\n");
  Child editor({kEditor, note}, "/dev/null");
  if (editor.pid <= 0 || !eventually([&] { return !testing_support::clients_listed(editor.pid).empty(); }, 60s))
    return "the editor's window did not come up";
  const auto editor_app = testing_support::app_when_listed(desk, editor.pid);
  if (!editor_app) return "the editor is not an app";
  const Json both = d.call("computer_begin", Json{{"apps", Json::array({{{"id", app->id}, {"name", "Files"}},
                                                                        {{"id", editor_app->id}, {"name", "Notes"}}})},
                                                  {"words", testing_support::bar_words()}});
  if (!both.contains("width")) return "computer_begin with the editor failed: " + both.dump();
  if (desk.activate(files.pid) && eventually([&] { return desk.frontmost_pid() == files.pid; }, 10s))
    r.files_acts = timed_acts(d, x, y);
  const auto editor_window = testing_support::clients_listed(editor.pid);
  if (!editor_window.empty() && desk.activate(editor.pid) &&
      eventually([&] { return desk.frontmost_pid() == editor.pid; }, 10s))
    r.editor_acts = timed_acts(d, editor_window.front().x + editor_window.front().width / 2,
                               editor_window.front().y + editor_window.front().height / 2);
  d.call("computer_end");
  return "";
}

TEST(X11RealApps, AGtk4FileManagerOnTwoThousandFiles) {
  if (auto reason = testing_support::x11_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  for (const char* tool : {kFileManager, kXdotool})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "missing: " << tool << " (scripts/deps installs it)";
  testing_support::TempDir home;
  testing_support::use_home(home);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  const std::string folder = many_files(home.path());
  FileManagerRun r;
  const std::string failure = testing_support::run_windowed_app([&](testing_support::WindowedDriver& d) {
    d.call("computer_set", Json{{"enabled", true}});
    d.call("computer_request", Json{{"kind", "accessibility"}});
    return file_manager_session(d, folder, r);
  });
  std::printf("file manager on 2,000 files:\n  click on a file's icon (%s): %s\n",
              r.icon_on_bus ? "placed by the bus" : "not found on the bus, clicked where it is drawn",
              brief(r.click).c_str());
  for (const auto& [what, menu, answer, gone] :
       {std::tuple{"file menu", r.file_menu, r.escape_file_menu, r.file_menu_gone},
        std::tuple{"main menu", r.main_menu, r.escape_main_menu, r.main_menu_gone}})
    if (menu)
      std::printf("  %s (%s %dx%d): Escape %s, %s\n", what, menu->type.c_str(), menu->width, menu->height,
                  brief(answer).c_str(), gone ? "closed" : "still open");
  for (const auto& [what, acts] : {std::pair{"file manager", &r.files_acts}, std::pair{"editor", &r.editor_acts}}) {
    std::printf("  %s acts:", what);
    for (const auto& a : *acts) std::printf(" %s %.2fs (%s);", a.name.c_str(), a.seconds, brief(a.answer).c_str());
    std::printf(" median %.2fs\n", median_seconds(*acts));
  }
  if (median_seconds(r.editor_acts) > 0)
    std::printf("  median act, file manager / editor: %.1f\n",
                median_seconds(r.files_acts) / median_seconds(r.editor_acts));
  ASSERT_EQ(failure, "");
  // A labelled icon is no container: the click runs without asking.
  EXPECT_EQ(field(r.click, "status"), "ok") << brief(r.click) << ": " << field(r.click, "content");
  ASSERT_TRUE(r.file_menu_shown) << "the file's context menu never opened";
  EXPECT_EQ(field(r.escape_file_menu, "status"), "ok")
      << brief(r.escape_file_menu) << ": " << field(r.escape_file_menu, "content");
  EXPECT_TRUE(r.file_menu_gone) << "Escape did not close the file's context menu";
  ASSERT_TRUE(r.main_menu_shown) << "the main menu never opened";
  EXPECT_EQ(field(r.escape_main_menu, "status"), "ok")
      << brief(r.escape_main_menu) << ": " << field(r.escape_main_menu, "content");
  EXPECT_TRUE(r.main_menu_gone) << "Escape did not close the main menu";
}

}  // namespace
