// The windowed app ends cleanly when it is quit in the middle of a computer-use session: the
// session's threads and the calls still running are reading another app over the accessibility
// bus and the X server as the app quits, and none of that may outlive what it uses.
//
// The app runs in a copy of this program of its own (on the same X desktop and buses), so that
// its whole exit, down to the last static destructor, is what is judged: the copy's status, and
// what it wrote.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/child_process.h"
#include "support/windowed_app.h"
// Last: Xlib's macros.
#include "support/x11_popups.h"

namespace {

using jsonx::Json;
using testing_support::eventually;
using namespace std::chrono_literals;

constexpr const char* kChildFlag = "TALVENMIR_X11_EXIT_CHILD";
constexpr int kPopups = 4;
// Each run is a fresh copy: the race it shows is lost in some runs when it is there at all.
constexpr int kRuns = 3;

#ifdef TALVENMIR_X11_HOSTILE
// How many "asked" lines the hostile app has written: each is a call it was sent.
std::size_t calls_in(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("asked "); at != std::string::npos; at = log.find("asked ", at + 1)) ++n;
  return n;
}

// The session the copy runs: a session on the hostile app, which then shows pop-ups typed as menus
// that only a read of the app tells from tooltips, every answer late; one more call, not waited
// for, and the app quit once that app is being read again (by the call, listing its windows).
std::string quit_while_reading(testing_support::WindowedDriver& d, const std::string& log) {
  d.call("computer_set", Json{{"enabled", true}});
  testing_support::write_file(log, "");
  const pid_t pid = testing_support::spawn_child({TALVENMIR_X11_HOSTILE, log, "exit-popups"});
  struct Stop {
    pid_t pid;
    ~Stop() { testing_support::stop_child(pid); }
  } stop{pid};
  if (!eventually([&] { return testing_support::read_file(log).find("ready") != std::string::npos; }, 30s))
    return "the hostile app did not come up";
  const auto app = testing_support::app_when_listed(d.desk, pid);
  if (!app) return "the hostile app is not an app";
  const Json begun = d.call("computer_begin", Json{{"apps", Json::array({{{"id", app->id}, {"name", "Hostile"}}})},
                                                   {"words", testing_support::bar_words()}});
  if (!begun.contains("width")) return "computer_begin failed: " + begun.dump();
  ::kill(pid, SIGUSR1);
  if (!eventually([&] { return testing_support::popups_of(pid, "_NET_WM_WINDOW_TYPE_MENU") == kPopups; }, 10s))
    return "the pop-ups did not show";
  const std::size_t before = calls_in(testing_support::read_file(log));
  const Json args{{"callId", "last"}, {"name", "screenshot"}, {"arguments", "{}"}, {"ask", false}};
  (void)testing_support::call_as_main_page_within(d.app, "computer_act", args, 0ms);
  if (!eventually([&] { return calls_in(testing_support::read_file(log)) > before; }, 10s))
    return "the app was not read while its pop-ups showed";
  return "";
}
#endif

TEST(X11AppExit, QuitWhileASessionReadsAnotherAppEndsCleanly) {
  if (auto reason = testing_support::x11_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
#ifndef TALVENMIR_X11_HOSTILE
  GTEST_SKIP() << "the hostile app is not built (no libdbus or Xlib)";
#else
  if (std::getenv(kChildFlag)) {
    testing_support::TempDir home;
    testing_support::use_home(home);
    const std::string failure = testing_support::run_windowed_app(
        [&](testing_support::WindowedDriver& d) { return quit_while_reading(d, home / "hostile.log"); });
    EXPECT_EQ(failure, "");
    return;
  }
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    testing_support::TempDir dir;
    const std::string log = dir / "app.log";
    const int status = testing_support::run_process(
        {testing_support::self_program(), "--gtest_filter=X11AppExit.QuitWhileASessionReadsAnotherAppEndsCleanly"},
        testing_support::environment_with({std::string(kChildFlag) + "=1"}), log, 100s);
    const std::string output = testing_support::read_file(log);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    for (const char* report : {"Sanitizer", "runtime error", "Aborted", "aborting", "panic"})
      EXPECT_EQ(output.find(report), std::string::npos) << report << " in:\n" << output;
  }
#endif
}

}  // namespace
