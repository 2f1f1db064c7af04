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
#include "support/fixtures.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr const char* kGeneration = "TALVENMIR_GTK_RESTART_GENERATION";

std::string self_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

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
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const char* kv : {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=1",
                         "GDK_BACKEND=x11"})
    env.emplace_back(kv);
  env.push_back("HOME=" + home.path());
  env.push_back("XDG_DATA_HOME=" + home / "data");
  env.push_back("XDG_CACHE_HOME=" + home / "cache");
  env.push_back(std::string(kGeneration) + "=0");
  std::string self = self_path();
  std::vector<std::string> args = {"/usr/bin/env", "xvfb-run", "-a", "dbus-run-session", "--", self,
                                   "--gtest_filter=GtkRestart.*"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the restarted app did not end:\n" << testing_support::read_file(log);
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string out = testing_support::read_file(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  auto at = [&](const std::string& s) { return out.find(s); };
  EXPECT_NE(at("generation 0 starts with 1 link(s)"), std::string::npos) << out;
  EXPECT_NE(at("generation 0 is the running app"), std::string::npos) << out;
  // The new process finds the name free and runs as the app itself, without the link.
  EXPECT_NE(at("generation 1 starts with 0 link(s)"), std::string::npos) << out;
  EXPECT_NE(at("generation 1 is the running app"), std::string::npos) << out;
  EXPECT_NE(at("generation 1 ends"), std::string::npos) << out;
  EXPECT_EQ(at("generation 0 ends"), std::string::npos) << "restart returned:\n" << out;
}
