// For tests that start themselves again inside a private session (a bus, a display): the
// program's own path, the tools on PATH, a session bus that can start no service, and a shell
// command run to its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

#include "support/fixtures.h"

namespace testing_support {

inline std::string self_program() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

inline bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Writes, in `dir`, the configuration of a session bus that can start no service: no keyring
// owns or can own its name there. Answers the file's path (for dbus-run-session --config-file).
inline std::string write_bus_without_services(const std::string& dir) {
  const std::string config = dir + "/bus-without-services.conf";
  write_file(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  return config;
}

// `s` as one word of a shell command line.
inline std::string sh_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command to its end: its exit status (-1 when a signal ended it) and what it
// wrote to standard output.
inline std::pair<int, std::string> run_shell(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return {-1, "the command could not be started"};
  std::string output;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, out)) > 0) output.append(buf, got);
  const int status = ::pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Runs argv with the environment given; answers the exit status, or -1 after `limit` (the whole
// process group is then killed).
inline int run_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& log, std::chrono::seconds limit) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -2;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& x : extra)
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The environment of a test's own copy that runs the real engine under a virtual display: this
// one's, with `flag` set, a home of its own in `home`, and the engine's settings for a container.
inline std::vector<std::string> engine_child_environment(const std::string& flag, const TempDir& home) {
  return environment_with({
      flag + "=1",
      "HOME=" + home.path(),
      "XDG_DATA_HOME=" + home / "data",
      "XDG_CACHE_HOME=" + home / "cache",
      "XDG_CONFIG_HOME=" + home / "config",
      // The engine's own sandbox cannot start inside a root container; only these tests turn it off.
      "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      // GTK and the engine keep some memory for the life of the process.
      "ASAN_OPTIONS=detect_leaks=0",
  });
}

}  // namespace testing_support
