// Search over a generated tree of 5,000 text files (about 100 MB), side by side with
// `grep -rFi` over the same tree, and list over a folder of 100,000 entries.
//
// The trees are made once per run under $TMPDIR (or /tmp) and removed at exit. Every figure is
// wall time; grep runs as a child process, and its processor time is reported beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "confine.h"
#include "fsops.h"
#include "util/glob.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 20'000;
constexpr int kListEntries = 100'000;
const std::string kGrantId = "0123456789abcdef0123456789abcdef";

class Trees {
 public:
  static Trees& get() {
    static Trees t;
    return t;
  }

  std::string search_root, list_root;
  GrantedFolder search_folder;
  std::unique_ptr<Bridge> list_bridge;

 private:
  Trees() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/talvenmir-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    top_ = tmpl;
    search_root = top_ + "/tree";
    list_root = top_ + "/wide";
    make_search_tree();
    make_list_tree();
    search_folder = *confine::check_folder(search_root);
    auto wide = *confine::check_folder(list_root);
    GrantMap grants{{kGrantId, Grant{wide.path, "wide", wide.dev, wide.ino, 1}}};
    list_bridge = std::make_unique<Bridge>(top_ + "/grants.json", grants, top_ + "/undo");
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }

  // Lines of words of 2-10 letters, a few capitalised and a few with accented letters, so both
  // the ASCII path and the full lower-casing are exercised. One file in a hundred holds "Needle".
  void make_search_tree() {
    std::mt19937 rng(42);
    const char* accented[] = {"é", "ü", "ß", "Å", "ñ"};
    std::string buf;
    for (int d = 0; d < kFolders; ++d) {
      const std::string dir = search_root + "/dir" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        buf.clear();
        std::size_t line_len = 0;
        while (buf.size() < kFileBytes) {
          const int len = 2 + static_cast<int>(rng() % 9);
          for (int i = 0; i < len; ++i) buf += static_cast<char>('a' + rng() % 26);
          if (rng() % 10 == 0) buf[buf.size() - static_cast<std::size_t>(len)] -= 32;
          if (rng() % 400 == 0) buf += accented[rng() % 5];
          line_len += static_cast<std::size_t>(len) + 1;
          if (line_len > 70) {
            buf += '\n';
            line_len = 0;
          } else {
            buf += ' ';
          }
        }
        if ((d * kFilesPerFolder + f) % 100 == 0) buf += "\nthe Needle is here\n";
        write(dir + "/file" + std::to_string(f) + ".txt", buf);
      }
    }
  }

  void make_list_tree() {
    fs::create_directories(list_root);
    const int fd = ::open(list_root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kListEntries; ++i) {
      const std::string name = "Entry-" + std::to_string(i * 7919 % kListEntries) + ".txt";
      const int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (f < 0) throw std::runtime_error("create " + name);
      ::close(f);
    }
    ::close(fd);
  }

  static void write(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw std::runtime_error("write " + path);
    }
    ::close(fd);
  }

  std::string top_;
};

void BM_Search(benchmark::State& state) {
  auto& t = Trees::get();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = fsops::search_folder(t.search_folder, "needle", std::nullopt);
    if (!r) state.SkipWithError("search failed");
    hits = r->hits.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders * kFilesPerFolder *
                          static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->UseRealTime();

// grep -rFi needle over the same tree, output thrown away; the locale is the one given.
void run_grep(benchmark::State& state, const char* locale) {
  auto& t = Trees::get();
  std::vector<std::string> env_text = {std::string("LC_ALL=") + locale, "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string grep = "grep", flags = "-rFi", pattern = "needle";
  std::vector<char*> argv = {grep.data(), flags.data(), pattern.data(), t.search_root.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  double cpu_seconds = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "grep", &fa, nullptr, argv.data(), env.data()) != 0) {
      state.SkipWithError("grep could not be started");
      break;
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    cpu_seconds += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  posix_spawn_file_actions_destroy(&fa);
  // The child's processor time (user and system), comparable with the CPU column of BM_Search.
  state.counters["grep_cpu_ms"] = benchmark::Counter(cpu_seconds * 1000, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders * kFilesPerFolder *
                          static_cast<std::int64_t>(kFileBytes));
}

void BM_GrepRFi_Utf8(benchmark::State& state) { run_grep(state, "C.UTF-8"); }
void BM_GrepRFi_C(benchmark::State& state) { run_grep(state, "C"); }
BENCHMARK(BM_GrepRFi_Utf8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRFi_C)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List100k(benchmark::State& state) {
  auto& t = Trees::get();
  for (auto _ : state) {
    auto r = fsops::list(*t.list_bridge, kGrantId, "", static_cast<std::uint32_t>(state.range(0)));
    if (!r || r->total != 20'000 || !r->ceiling) state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_List100k)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-file pieces of the hot path on their own.
void BM_GlobMatchName(benchmark::State& state) {
  auto m = glob::Matcher::compile("*.{md,txt}");
  const std::string names[] = {"file123.txt", "README.md", "notes.markdown", "picture.png"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m->matches(names[i++ & 3]));
}
BENCHMARK(BM_GlobMatchName);

void BM_GlobPathological(benchmark::State& state) {
  auto m = glob::Matcher::compile("*a*a*a*a*a*a*b");
  const std::string path(4096, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(m->matches(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_GlobPathological);

void BM_OpenRegular(benchmark::State& state) {
  auto& t = Trees::get();
  const std::string path = t.search_root + "/dir7/file42.txt";
  for (auto _ : state) benchmark::DoNotOptimize(fsops::open_regular(t.search_folder, path));
}
BENCHMARK(BM_OpenRegular);

}  // namespace
