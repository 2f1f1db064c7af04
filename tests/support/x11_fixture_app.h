// For the tests that run on the headless X desktop (tests/x11/desktop.sh): why they must skip,
// the GTK fixture app started as a child with the log it writes (its events and the on-screen
// place of each widget), and waiting on a condition.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

// Empty when the X desktop and the fixture app are there.
inline std::string x11_skip_reason() {
  if (const char* missing = std::getenv("TALVENMIR_X11_MISSING")) return std::string("missing: ") + missing;
#ifndef TALVENMIR_X11_FIXTURE
  return "the GTK fixture app is not built (no GTK 3)";
#else
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return "no X display (run through tests/x11/desktop.sh)";
  return {};
#endif
}

// Starts argv; with `out`, its standard output goes to that file and its standard error is
// dropped; with `env`, that is its whole environment. -1 when it could not be started.
inline pid_t spawn_child(const std::vector<std::string>& argv, const std::string& out = {},
                         const std::vector<std::string>* env = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& v : *env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env ? envp.data() : environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Polls `f` until it holds or the time is up; answers its last value.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

struct Place {
  double x = 0, y = 0, w = 0, h = 0;
  double cx() const { return x + w / 2; }
  double cy() const { return y + h / 2; }
};

// One running copy of the GTK fixture app and the log it writes.
struct FixtureApp {
  pid_t pid = -1;
  std::string log;
  mutable std::size_t seen = 0;  // lines before the last clear_log()

  std::vector<std::string> all_lines() const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> all = all_lines();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())));
    return all;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool has_prefix(const std::string& prefix) const {
    for (const auto& l : lines())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::optional<Place> place(const std::string& name) const {
    std::optional<Place> out;
    for (const auto& l : all_lines()) {
      std::istringstream ss(l);
      std::string word, n;
      Place p;
      if (ss >> word >> n >> p.x >> p.y >> p.w >> p.h && word == "place" && n == name) out = p;
    }
    return out;
  }
  void clear_log() const { seen = all_lines().size(); }
};

}  // namespace testing_support
