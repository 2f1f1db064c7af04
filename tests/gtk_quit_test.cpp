// The program itself, as a user starts it: --help answers without a display, and Ctrl+Q in its
// window quits it, as in every GNOME app.
//
// The Ctrl+Q test starts itself again under a virtual display and a private session bus
// (xvfb-run and dbus-run-session), starts the program there and presses the keys through XTest;
// it is skipped where those tools are missing.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/fixtures.h"

// Last: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;

namespace {

constexpr const char* kChildFlag = "TALVENMIR_GTK_QUIT_CHILD";

// A mapped top-level window titled `title`.
std::optional<Window> mapped_window(Display* dpy, const std::string& title) {
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  std::optional<Window> found;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return found;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(dpy, children[i], &wa) || wa.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The exit status of `pid` once it ends within `limit`; none when it is still running then.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void run_child() {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  char* argv[] = {const_cast<char*>(TALVENMIR_APP_BIN), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, TALVENMIR_APP_BIN, nullptr, nullptr, argv, environ), 0);

  std::optional<Window> window;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; !window && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    window = mapped_window(dpy, "Talvenmir");
  }
  if (!window) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    XCloseDisplay(dpy);
    FAIL() << "the main window was never mapped";
  }
  // No window manager here: the keys go where the focus is put.
  XSetInputFocus(dpy, *window, RevertToParent, CurrentTime);
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  const KeyCode q = XKeysymToKeycode(dpy, XK_q);
  XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(dpy, q, True, CurrentTime);
  XTestFakeKeyEvent(dpy, q, False, CurrentTime);
  XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
  XSync(dpy, False);

  const std::optional<int> status = wait_exit(pid, 30s);
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  XCloseDisplay(dpy);
  ASSERT_TRUE(status) << "Ctrl+Q did not end the program";
  EXPECT_EQ(*status, 0);
}

}  // namespace

TEST(AppOptions, HelpPrintsTheOptionsAndExitsWithoutADisplay) {
  auto [status, text] =
      testing_support::run_shell(std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + TALVENMIR_APP_BIN + " --help");
  EXPECT_EQ(status, 0) << text;
  EXPECT_TRUE(text.starts_with("Usage: talvenmir ")) << text;
  for (const char* option : {"--help", "--version", "--update-key"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option << " missing from:\n" << text;
  }
}

// An option the usage does not list is refused before any window could open: with a display
// the app would otherwise start.
TEST(AppOptions, AnUnknownOptionIsRefusedWithTheUsage) {
  for (const char* line : {" --bogus", " talvenmir://sign-in -x", " --version extra"}) {
    auto [status, text] = testing_support::run_shell(std::string("env -u WAYLAND_DISPLAY DISPLAY=:9999 ") +
                                                     TALVENMIR_APP_BIN + line + " 2>&1 >/dev/null");
    EXPECT_EQ(status, 2) << line << ": " << text;
    EXPECT_NE(text.find("Usage: talvenmir "), std::string::npos) << line << ": " << text;
  }
}

TEST(AppOptions, CtrlQQuitsTheApp) {
  if (std::getenv(kChildFlag)) {
    run_child();
    return;
  }
  using testing_support::on_path;
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  testing_support::TempDir home;
  const std::string log = home / "gtk_quit.log";
  const auto env = testing_support::engine_child_environment(kChildFlag, home);
  const int status = testing_support::run_process(
      {"/usr/bin/env", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
       testing_support::self_program(), "--gtest_filter=AppOptions.CtrlQQuitsTheApp"},
      env, log, 180s);
  const std::string output = testing_support::read_file(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
