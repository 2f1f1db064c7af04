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
