// Search over generated trees of source and documents, side by side with rg and grep over the
// same trees in the same run: 5,000 files (about 85 MB) and 2,000 small files (about 17 MB).
// Also list over a folder of 100,000 entries.
//
// The trees are made once per run under $TMPDIR (or /tmp) and removed at exit. Every figure is
// wall time; rg and grep run as child processes, with their output written to a file.
#include <fcntl.h>
#include <sys/stat.h>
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
#include "side_by_side.h"
#include "util/glob.h"

using confine::Bridge;
using confine::Grant;
using confine::GrantedFolder;
using confine::GrantMap;

namespace {

namespace fs = std::filesystem;

constexpr int kListEntries = 100'000;
const std::string kGrantId = "0123456789abcdef0123456789abcdef";

struct TreeShape {
  int files;
  std::size_t mean_bytes;
};
constexpr TreeShape kLarge{5'000, 17'000};  // about 85 MB
constexpr TreeShape kSmall{2'000, 8'500};   // about 17 MB

class Trees {
 public:
  static Trees& get() {
    static Trees t;
    return t;
  }

  std::string top, large_root, small_root, list_root;
  GrantedFolder large, small;
  std::unique_ptr<Bridge> list_bridge;

 private:
  Trees() {
    top = bench::temp_folder("talvenmir-bench");
    large_root = top + "/large";
    small_root = top + "/small";
    list_root = top + "/wide";
    make_search_tree(large_root, kLarge, 42);
    make_search_tree(small_root, kSmall, 7);
    make_list_tree();
    large = *confine::check_folder(large_root);
    small = *confine::check_folder(small_root);
    auto wide = *confine::check_folder(list_root);
    GrantMap grants{{kGrantId, Grant{wide.path, "wide", wide.dev, wide.ino, 1}}};
    list_bridge = std::make_unique<Bridge>(top + "/grants.json", grants, top + "/undo", fsops::journal_folder);
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }

  // Source files (identifiers, keywords, punctuation, indentation) and documents (lines of words,
  // a few capitalised and a few with accented letters, so both the ASCII path and the full
  // lower-casing are exercised), in folders two levels deep. One file in a hundred holds "Needle".
  static void make_search_tree(const std::string& root, TreeShape shape, unsigned seed) {
    std::mt19937 rng(seed);
    const char* accented[] = {"é", "ü", "ß", "Å", "ñ", "—", "’"};
    const char* keywords[] = {"int", "return", "const", "auto", "if", "for", "std::string", "void", "static", "struct"};
    const char* punct[] = {"(", ");", " = ", ", ", "{", "}", "->", "::", " + ", "[i]"};
    const char* exts[] = {".cpp", ".h", ".py", ".md", ".txt", ".js"};
    auto word = [&](std::string& out, bool capital) {
      const int len = 2 + static_cast<int>(rng() % 9);
      for (int i = 0; i < len; ++i) out += static_cast<char>('a' + rng() % 26);
      if (capital) out[out.size() - static_cast<std::size_t>(len)] -= 32;
    };
    std::string buf;
    for (int i = 0; i < shape.files; ++i) {
      const std::string dir = root + "/part" + std::to_string(i % 10) + "/dir" + std::to_string(i / 10 % 10);
      fs::create_directories(dir);
      const std::size_t size = shape.mean_bytes / 8 + rng() % (shape.mean_bytes * 7 / 4);
      const char* ext = exts[rng() % 6];
      const bool source = ext[1] != 'm' && ext[1] != 't';
      buf.clear();
      std::size_t line_len = 0;
      while (buf.size() < size) {
        if (source) {
          if (line_len == 0) buf.append(2 * (rng() % 4), ' ');
          if (rng() % 3 == 0)
            buf += keywords[rng() % 10];
          else
            word(buf, rng() % 4 == 0);
          buf += punct[rng() % 10];
        } else {
          word(buf, rng() % 10 == 0);
          if (rng() % 400 == 0) buf += accented[rng() % 7];
          buf += ' ';
        }
        line_len = buf.size() - (buf.rfind('\n') == std::string::npos ? 0 : buf.rfind('\n'));
        if (line_len > 70) {
          buf += '\n';
          line_len = 0;
        }
      }
      if (i % 100 == 0) buf += "\nthe Needle is here\n";
      write(dir + "/file" + std::to_string(i) + ext, buf);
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
};

// Arguments: tree (0 large, 1 small), our threads (0: as the app runs it).
const GrantedFolder& tree_of(benchmark::State& state) {
  return state.range(0) == 0 ? Trees::get().large : Trees::get().small;
}

void ours(benchmark::State& state, const GrantedFolder& folder) {
  fsops::SearchBounds bounds;
  bounds.threads = static_cast<unsigned>(state.range(1));
  auto r = fsops::search_folder(folder, "needle", std::nullopt, bounds);
  if (!r || r->hits.empty()) state.SkipWithError("search failed");
  benchmark::DoNotOptimize(r);
}

void versus(benchmark::State& state, std::vector<std::string> program) {
  if (!bench::have_program(program[0])) {
    state.SkipWithError((program[0] + " is not installed").c_str());
    return;
  }
  const GrantedFolder& folder = tree_of(state);
  program.push_back("needle");
  program.push_back(folder.path);
  const std::string out = Trees::get().top + "/out.txt";
  bench::side_by_side(
      state, [&] { ours(state, folder); },
      [&] {
        if (bench::run_program(program, out) != 0) state.SkipWithError((program[0] + " failed").c_str());
      });
}

// Ours alone, for profiles.
void BM_Search(benchmark::State& state) {
  for (auto _ : state) ours(state, tree_of(state));
}
BENCHMARK(BM_Search)->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk and the per-name rules alone: a glob no file matches.
void BM_SearchWalkOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto r = fsops::search_folder(tree_of(state), "needle", std::string("*.none"));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchWalkOnly)->Args({0, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchVsRgOneThread(benchmark::State& state) { versus(state, {"rg", "-i", "-F", "-j1"}); }
void BM_SearchVsRg(benchmark::State& state) { versus(state, {"rg", "-i", "-F"}); }
void BM_SearchVsGrep(benchmark::State& state) { versus(state, {"grep", "-rFi"}); }
// {tree, our threads}
BENCHMARK(BM_SearchVsRgOneThread)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2);
BENCHMARK(BM_SearchVsRg)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_SearchVsGrep)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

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
  const std::string path = fs::directory_iterator(t.small_root + "/part2/dir4")->path().string();
  for (auto _ : state) benchmark::DoNotOptimize(fsops::open_regular(t.small, path));
}
BENCHMARK(BM_OpenRegular);

}  // namespace
