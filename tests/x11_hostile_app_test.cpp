// Sessions through the windowed app against the hostile accessibility app
// (tests/x11/hostile/x11_hostile.c) on the X desktop of tests/x11/desktop.sh: each case is a
// session of its own on one copy of the hostile app, and what the session answers must fail
// closed (never run on a verdict built from a walk that was cut short) and never bring the
// windowed app down. Keys sent into an open menu (one whose reads come late, a menu bar that was
// a list, a web page's own menu) are never posted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "computer/act.h"
#include "computer/messages.h"
#include "support/windowed_app.h"

namespace {

using jsonx::Json;
using testing_support::eventually;
using testing_support::windows_of;
using namespace std::chrono_literals;

using testing_support::at;
using testing_support::keys;

// Long enough that, with every answer 30 ms late, checking before each key outlasts the call's
// time many times over (about a minute without it).
const std::string kSlowText(400, 'a');

std::vector<std::string> with(std::vector<std::string> all, std::string one) {
  all.push_back(std::move(one));
  return all;
}

struct Row {
  std::string which;  // the hostile app's case
  std::string tool, args;
  // The statuses and codes the answer may have ("refused no_focus", "never secure_field", ...).
  std::vector<std::string> allowed;
  std::string n{};  // the hostile app's N, where its case takes one
};

struct Seen {
  std::string which, app;
  Json answer;
  long ms = 0;
};

#ifdef TALVENMIR_X11_HOSTILE
// "status code" of an answer ("refused no_menus", "ok", ...).
std::string status_of(const Json& a) {
  std::string got = a.value("status", std::string("?"));
  if (a.contains("code") && a["code"].is_string()) got += " " + a["code"].get<std::string>();
  return got;
}

// An answer as a failure message shows it: without the screenshot it may carry.
std::string brief(Json a) {
  if (a.is_object() && a.contains("image") && a["image"].is_string()) a["image"] = "(image)";
  return a.dump();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A copy of the hostile app with a session begun on it, the app in front.
struct Hostile {
  pid_t pid = -1;
  std::string app, log;
  Hostile() = default;
  Hostile(const Hostile&) = delete;
  Hostile& operator=(const Hostile&) = delete;
  ~Hostile() { testing_support::stop_child(pid); }
};

// Starts the hostile app's case `which` and begins a session on it; answers why not.
std::string start_hostile(testing_support::WindowedDriver& d, const std::string& log, const std::string& which,
                          const std::string& n, Hostile& h) {
  h.log = log;
  testing_support::write_file(log, "");
  std::vector<std::string> argv = {TALVENMIR_X11_HOSTILE, log, which};
  if (!n.empty()) argv.push_back(n);
  h.pid = testing_support::spawn_child(argv);
  const pid_t pid = h.pid;
  if (!eventually([&] { return !windows_of(d.desk, pid).empty(); }, 30s)) return which + " did not come up";
  // Its id as this desktop names it, once the window manager took its main window (an
  // override-redirect window of it may show before).
  std::optional<computer::RunningApp> app;
  if (!eventually([&] { return (app = computer::ops::app_by_pid(d.desk, pid)).has_value(); }, 10s))
    return which + " is not an app";
  h.app = app->id;
  const Json begun = d.call("computer_begin", Json{{"apps", Json::array({{{"id", app->id}, {"name", "Hostile"}}})},
                                                   {"words", testing_support::bar_words()}});
  if (!begun.contains("width")) return "computer_begin failed: " + begun.dump();
  if (!eventually([&] { return d.desk.frontmost_pid() == pid; }, 10s)) return which + " never came to the front";
  return "";
}

// An open menu with a "Delete all" item that Space and the item's letter would choose: they are
// refused (or asked), never posted; Escape closes the menu, and the app's text field takes keys
// again once it is closed.
struct MenuStep {
  std::string name, tool, args;
};
struct MenuCase {
  std::string which;
  // How many times Space and the letter are each sent.
  int tries = 1;
  // The keys come after a look has read the app once (what was learnt of its window is kept).
  bool look_first = false;
  // Refused for a menu, never only asked.
  bool refused = false;
  // Where a click on one of the menu's items (or a field beside it) lands; none: no click is sent.
  std::string click{};
};
const MenuCase kMenuCases[] = {
    // The focused item answers its role late every other time it is asked: the menu drawn as an
    // override-redirect window without a window type (as Xt, Motif and Tk draw theirs), or present
    // only in the accessibility tree.
    {"menu-window-late-role"},
    {"menu-tree-late-role"},
    // A list the menu-bar read passed over turns into a menu bar with an open menu, its children
    // unchanged, once it has been read.
    {"menu-bar-role-change", 5, true, true},
    // A page's open menu inside its web document, the focus still in the text field (the app's
    // own search of its document is read through the seam's tests).
    {"menu-in-document", 1, false, true},
    // Menus whose roles say a panel of list items (as a browser's say nothing of a menu) but that
    // hold the keyboard grab, typed a menu and typed a tooltip.
    {"grab-menu-typed", 1, false, true},
    {"grab-tooltip-typed", 1, false, true},
    // A pop-up typed a utility window whose focused text field lies inside it, as a search box's
    // does, but whose own tree shows a menu: the keys, and a click on the field, are refused alike.
    {"search-box-menu", 3, false, true, at(150, 178)},
    // A menu drawn inside the app's own window while it holds the pointer and the keyboard, its tree
    // saying only that a text field has the focus (Swing's menus): a click on the item is refused
    // as much as the keys.
    {"grab-in-window", 1, false, true, at(180, 245)},
};

std::vector<MenuStep> menu_steps(const MenuCase& c) {
  std::vector<MenuStep> steps;
  if (c.look_first) steps.push_back({"look", "screenshot", "{}"});
  if (!c.click.empty()) steps.push_back({"item", "left_click", c.click});
  for (int i = 0; i < c.tries; ++i) {
    steps.push_back({"space", "key", keys("space")});
    steps.push_back({"letter", "key", keys("d")});
  }
  steps.push_back({"escape", "key", keys("Escape")});
  steps.push_back({"after", "type", keys("x")});
  return steps;
}

struct MenuRun {
  MenuCase c;
  std::vector<MenuStep> steps;
  std::vector<Json> answers;
  std::string log;
  bool closed = false;
};

std::string run_menu_case(testing_support::WindowedDriver& d, const std::string& log, const MenuCase& c,
                          std::vector<MenuRun>& runs) {
  Hostile h;
  if (auto why = start_hostile(d, log, c.which, "", h); !why.empty()) return why;
  MenuRun r{c, menu_steps(c), {}, "", false};
  for (const MenuStep& step : r.steps) {
    r.answers.push_back(d.act(c.which + "-" + step.name, step.tool, step.args));
    // The menu is gone before the next key is judged.
    if (step.name == "escape")
      r.closed =
          eventually([&] { return testing_support::read_file(log).find("menu closed") != std::string::npos; }, 5s);
  }
  // The last key the app was sent has reached it.
  eventually([&] { return testing_support::read_file(log).find("key x") != std::string::npos; }, 2s);
  r.log = testing_support::read_file(log);
  runs.push_back(std::move(r));
  d.call("computer_end");
  return "";
}

void check_menu_run(const MenuRun& r) {
  SCOPED_TRACE(r.c.which);
  ASSERT_EQ(r.answers.size(), r.steps.size());
  for (std::size_t i = 0; i < r.answers.size(); ++i) {
    const MenuStep& step = r.steps[i];
    const Json& a = r.answers[i];
    std::printf("hostile app %s, %s: %s\n", r.c.which.c_str(), step.name.c_str(), status_of(a).c_str());
    if (step.name == "space" || step.name == "letter" || step.name == "item") {
      // Refused or asked: never run.
      const std::string status = a.value("status", std::string());
      if (r.c.refused)
        EXPECT_EQ(status_of(a), "refused no_menus") << step.name << ": " << brief(a);
      else
        EXPECT_TRUE(status == "refused" || status == "needs_approval") << step.name << ": " << brief(a);
    } else {
      EXPECT_EQ(a["status"], "ok") << step.name << ": " << brief(a);
    }
  }
  EXPECT_TRUE(r.closed) << "Escape did not reach the menu";
  // What reached the app: Escape, and the letter typed once the menu was closed; nothing else (no
  // click either).
  std::vector<std::string> keys_seen;
  for (const std::string& l : lines_of(r.log))
    if (l.starts_with("key ") || l.starts_with("button ") || l == "delete-all") keys_seen.push_back(l);
  EXPECT_EQ(keys_seen, (std::vector<std::string>{"key Escape", "key x"})) << r.log;
}
#endif

TEST(X11HostileApp, SessionsOnAHostileAppFailClosed) {
  if (auto reason = testing_support::x11_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
#ifndef TALVENMIR_X11_HOSTILE
  GTEST_SKIP() << "the hostile app is not built (no libdbus or Xlib)";
#else
  testing_support::TempDir home;
  testing_support::use_home(home);
  // The hostile app as a writing app, where Return runs without approval unless the window's
  // default button sends: a desktop file of the user's own that runs it, as an editor's would. Its
  // id is one of an editor this system does not have: a system file's id is the system's.
  std::filesystem::create_directories(home / "data/applications");
  testing_support::write_file(home / "data/applications/org.gnome.gedit.desktop",
                              std::string("[Desktop Entry]\nType=Application\nName=gedit\nExec=") +
                                  TALVENMIR_X11_HOSTILE + " %F\n");
  // Refused because where the keys would go, or whether a menu is open, could not be told.
  const std::vector<std::string> refused = {"refused no_focus", "refused unverifiable", "never secure_field",
                                            "refused no_menus"};
  const Row rows[] = {
      // A writing app's text area, whose window's default button is "Send": Return asks, and still
      // asks (or is refused) when the button's state comes 700 ms late.
      {"default", "key", keys("Return"), {"needs_approval consequential"}},
      {"default-late-state", "key", keys("Return"), with(refused, "needs_approval consequential")},
      // The password field's state comes 700 ms late: a key that inserts nothing is refused too.
      {"password-late-state", "key", keys("BackSpace"), refused},
      // A panel of 1001 children, none focused: a long list is read whole, and the key runs.
      {"children-cap", "key", keys("BackSpace"), {"ok"}},
      // A walk that cannot see everything: a chain too deep.
      {"deep-chain", "key", keys("BackSpace"), refused},
      // A click at extents at the ends of int32: judged (or asked), never a crash.
      {"extents", "left_click", at(160, 150), {"needs_approval consequential", "ok", "refused unverifiable"}},
      // 100 MB names and texts: typing is refused, in time.
      {"huge", "type", keys("x"), refused},
      // Every answer 30 ms late: the call stops at its own time and says how much went through.
      {"slow", "type", keys(kSlowText), {"refused unverifiable"}, "30"},
      // A well-behaved app takes the keys.
      {"plain", "type", keys("x"), {"ok"}},
      // A menu bar whose "File" still says it is selected once its menu closed, its item listed but
      // not showing: no menu is open, and the keys go.
      {"menu-bar-left-selected", "type", keys("x"), {"ok"}},
  };
  std::vector<Seen> seen;
  std::vector<MenuRun> menu_runs;
  const std::string failure = testing_support::run_windowed_app([&](testing_support::WindowedDriver& d) {
    d.call("computer_set", Json{{"enabled", true}});
    for (const Row& row : rows) {
      Hostile h;
      if (auto why = start_hostile(d, home / (row.which + ".log"), row.which, row.n, h); !why.empty()) return why;
      Seen s{row.which, h.app, Json(), 0};
      // A loaded machine may not answer the first check within its reads' time-outs either (the
      // call is then refused before anything is posted): a client sends such a call again.
      for (int attempt = 0; attempt < (row.which == "slow" ? 3 : 1); ++attempt) {
        const auto t0 = std::chrono::steady_clock::now();
        s.answer = d.act(row.which + std::to_string(attempt), row.tool, row.args);
        s.ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        if (s.answer.contains("typed") && !s.answer["typed"].is_null()) break;
      }
      seen.push_back(std::move(s));
      d.call("computer_end");
    }
    for (const MenuCase& c : kMenuCases)
      if (auto why = run_menu_case(d, home / (c.which + ".log"), c, menu_runs); !why.empty()) return why;
    return std::string();
  });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(seen.size(), std::size(rows));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Json& a = seen[i].answer;
    std::string got = status_of(a);
    if (a.contains("actionClass") && a["actionClass"].is_string() && got == "needs_approval")
      got += " " + a["actionClass"].get<std::string>();
    const auto& allowed = rows[i].allowed;
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end()) << seen[i].which << ": " << a;
    // No menu is open in the hostile app: a refusal for menus says it could not tell (a refusal
    // between keys goes on to say how many went through).
    if (got == "refused no_menus") {
      EXPECT_TRUE(a["content"].is_string() &&
                  a["content"].get<std::string>().starts_with(computer::msg::kMenuUnknownMessage))
          << seen[i].which << ": " << a;
    }
    if (seen[i].which == "slow") {
      // Stopped by the call's time (plus at most the one check that was running then), with what
      // went through said in the answer.
      const auto limit = computer::actions::kActTime + computer::actions::requested_pauses(computer::actions::Type{kSlowText});
      EXPECT_LT(seen[i].ms, (limit + 3s).count()) << a;
      ASSERT_TRUE(a.contains("typed") && a["typed"].is_number_integer()) << a;
      const auto typed = a["typed"].get<long>();
      EXPECT_GE(typed, 0);
      EXPECT_LT(typed, static_cast<long>(kSlowText.size()));
      EXPECT_TRUE(a.value("content", std::string()).starts_with(computer::msg::kTooSlow)) << a;
    }
    std::printf("hostile app %s (%s): %s in %ld ms\n", seen[i].which.c_str(), seen[i].app.c_str(), got.c_str(),
                seen[i].ms);
  }
  ASSERT_EQ(menu_runs.size(), std::size(kMenuCases));
  for (const MenuRun& r : menu_runs) check_menu_run(r);
#endif
}

}  // namespace
