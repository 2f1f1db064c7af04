// Restart: the running app gives up its single-instance name, starts again from its own program
// file with the program's name only, and the new process is the running app.
//
// Runs itself under a virtual display and a private session bus; skipped where those are missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "shell/gtk/gtk_platform.h"
#include "support/child_process.h"
#include "support/fixtures.h"

extern char** environ;

using namespace std::chrono_literals;
using testing_support::on_path;
using testing_support::self_program;

namespace {

constexpr const char* kGeneration = "TALVENMIR_GTK_RESTART_GENERATION";

// One generation of the app: it shows a window, says who it is, and the first one restarts.
void run_generation(int generation) {
  std::vector<std::string> args = {"talvenmir"};
  if (generation == 0) args.push_back("talvenmir://sign-in?state=s&code=c");
  shell::gtk::GtkPlatform platform(shell::gtk::GtkOptions{args, {}});
  std::printf("generation %d starts with %zu link(s)\n", generation,
              platform.launch_links() ? platform.launch_links()->size() : 0u);
  std::fflush(stdout);
  std::thread later;
  platform.run([&] {
    std::printf("generation %d is the running app\n", generation);
    std::fflush(stdout);
    shell::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    (void)platform.build_window(o);
    later = std::thread([&platform, generation] {
      std::this_thread::sleep_for(500ms);
      if (generation == 0) {
        ::setenv(kGeneration, "1", 1);
        platform.restart();
      }
      platform.quit();
    });
  });
  if (later.joinable()) later.join();
  std::printf("generation %d ends\n", generation);
}

}  // namespace

TEST(GtkRestart, TheAppStartsAgainAsTheRunningAppWithoutItsLaunchLinks) {
  if (const char* g = std::getenv(kGeneration)) {
    run_generation(std::atoi(g));
    return;
  }
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  testing_support::TempDir home;
  std::string log = home / "restart.log";
  const std::vector<std::string> env = testing_support::environment_with(
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
       "HOME=" + home.path(), "XDG_DATA_HOME=" + home / "data", "XDG_CACHE_HOME=" + home / "cache",
       std::string(kGeneration) + "=0"});
  const int status = testing_support::run_process(
      {"/usr/bin/env", "xvfb-run", "-a", "dbus-run-session", "--", self_program(), "--gtest_filter=GtkRestart.*"}, env,
      log, 120s);
  if (status == -1) FAIL() << "the restarted app did not end:\n" << testing_support::read_file(log);
  std::string out = testing_support::read_file(log);
  EXPECT_EQ(status, 0) << out;
  auto at = [&](const std::string& s) { return out.find(s); };
  EXPECT_NE(at("generation 0 starts with 1 link(s)"), std::string::npos) << out;
  EXPECT_NE(at("generation 0 is the running app"), std::string::npos) << out;
  // The new process finds the name free and runs as the app itself, without the link.
  EXPECT_NE(at("generation 1 starts with 0 link(s)"), std::string::npos) << out;
  EXPECT_NE(at("generation 1 is the running app"), std::string::npos) << out;
  EXPECT_NE(at("generation 1 ends"), std::string::npos) << out;
  EXPECT_EQ(at("generation 0 ends"), std::string::npos) << "restart returned:\n" << out;
}

namespace {

constexpr const char* kFailedExec = "TALVENMIR_GTK_FAILED_EXEC";

// The running app, started from a program folder whose `current` leads nowhere: its restart
// fails, and a launch after that must still find it as the running app.
void run_failed_exec(const std::string& role) {
  shell::gtk::GtkPlatform platform(shell::gtk::GtkOptions{{"talvenmir"}, {}});
  std::thread later;
  platform.run([&] {
    std::printf("%s is the running app\n", role.c_str());
    std::fflush(stdout);
    if (role != "first") {
      platform.quit();
      return;
    }
    // A window keeps the app running.
    shell::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    (void)platform.build_window(o);
    later = std::thread([&platform] {
      std::this_thread::sleep_for(500ms);
      auto restarted = platform.restart();
      std::printf("restart %s\n", restarted ? "returned" : ("failed: " + restarted.error()).c_str());
      std::fflush(stdout);
      // A second launch now: it hands over to this process instead of running beside it.
      const std::string self = self_program();
      ::setenv(kFailedExec, "second", 1);
      char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--gtest_filter=GtkRestart.AFailedExec*"),
                      nullptr};
      pid_t pid = 0;
      int status = -1;
      if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, &status, 0);
      std::printf("second launch ended with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      std::fflush(stdout);
      platform.quit();
    });
  });
  if (later.joinable()) later.join();
}

}  // namespace

TEST(GtkRestart, AFailedExecKeepsTheAppTheRunningOne) {
  if (const char* role = std::getenv(kFailedExec)) {
    run_failed_exec(role);
    return;
  }
  if (std::getenv(kGeneration)) return;
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  testing_support::TempDir root;
  // A program folder whose `current` names a version that is not there: the exec fails.
  std::filesystem::create_directories(root / "versions/1.0.31/bin");
  std::filesystem::copy_file(self_program(), root / "versions/1.0.31/bin/talvenmir");
  std::filesystem::create_symlink("versions/9.9.9", root / "current");
  std::string log = root / "failed-exec.log";
  const std::vector<std::string> env = testing_support::environment_with(
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
       "HOME=" + root.path(), "XDG_DATA_HOME=" + root / "data", "XDG_CACHE_HOME=" + root / "cache",
       std::string(kFailedExec) + "=first"});
  const int status =
      testing_support::run_process({"/usr/bin/env", "xvfb-run", "-a", "dbus-run-session", "--",
                                    root / "versions/1.0.31/bin/talvenmir", "--gtest_filter=GtkRestart.AFailedExec*"},
                                   env, log, 120s);
  std::string out = testing_support::read_file(log);
  if (status == -1) FAIL() << "the app did not end:\n" << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("first is the running app"), std::string::npos) << out;
  EXPECT_NE(out.find("restart failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("second launch ended with 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("second is the running app"), std::string::npos) << out;
}
