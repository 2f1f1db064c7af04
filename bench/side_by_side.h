// Our code and its baseline measured in the same run, in alternating rounds, so that both see the
// same caches and the same load on the machine. The benchmark's own time is ours; the counters
// give the median of each side and their ratio (ours / baseline).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The counters of a side-by-side run from each side's times in seconds: the medians (ours_ms,
// base_ms in the default unit) and their ratio.
inline void report_side_by_side(benchmark::State& state, const std::vector<double>& ours,
                                const std::vector<double>& baseline, double unit = 1e3, const char* unit_name = "ms") {
  const double ma = median(ours), mb = median(baseline);
  state.counters[std::string("ours_") + unit_name] = ma * unit;
  state.counters[std::string("base_") + unit_name] = mb * unit;
  state.counters["ratio"] = mb > 0 ? ma / mb : 0;
}

// Runs ours and the baseline once per iteration, one after the other (which one first alternates),
// and reports ours as the iteration's time. Counters: ours_ms, base_ms, ratio.
inline void side_by_side(benchmark::State& state, const std::function<void()>& ours,
                         const std::function<void()>& baseline, double unit = 1e3, const char* unit_name = "ms") {
  std::vector<double> a, b;
  bool ours_first = true;
  for (auto _ : state) {
    double ta = 0, tb = 0;
    if (ours_first) {
      ta = seconds_of(ours);
      tb = seconds_of(baseline);
    } else {
      tb = seconds_of(baseline);
      ta = seconds_of(ours);
    }
    ours_first = !ours_first;
    a.push_back(ta);
    b.push_back(tb);
    state.SetIterationTime(ta);
  }
  report_side_by_side(state, a, b, unit, unit_name);
}

// Runs a program to its end with its output written to `out` (a file: programs such as rg stop at
// the first match when they see /dev/null); answers its exit status, -1 when it did not run.
inline int run_program(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A new folder under $TMPDIR (or /tmp) for a benchmark's files.
inline std::string temp_folder(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

inline bool have_program(const std::string& name) {
  return run_program({"sh", "-c", "command -v " + name}, "/dev/null") == 0;
}

}  // namespace bench
