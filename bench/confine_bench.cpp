// The checks that listing and search run for every entry they meet, and one path resolution.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "confine.h"
#include "util/text.h"

namespace {

void BM_PathIsSensitiveAscii(benchmark::State& state) {
  const std::string path = "/home/user/projects/talvenmir/src/confine/paths.cpp";
  for (auto _ : state) benchmark::DoNotOptimize(confine::path_is_sensitive(path));
}
BENCHMARK(BM_PathIsSensitiveAscii);

void BM_PathIsSensitiveUnicode(benchmark::State& state) {
  const std::string path = "/home/user/Dokumente/Stra\xC3\x9F" "e/\xC3\x9C" "bersicht.md";
  for (auto _ : state) benchmark::DoNotOptimize(confine::path_is_sensitive(path));
}
BENCHMARK(BM_PathIsSensitiveUnicode);

void BM_ToLowerLine(benchmark::State& state) {
  const std::string line = "    return confine::resolve_confined(folder, text, /*allow_root=*/false, true);";
  for (auto _ : state) benchmark::DoNotOptimize(text::to_lower(line));
}
BENCHMARK(BM_ToLowerLine);

void BM_ResolveConfined(benchmark::State& state) {
  char tmpl[] = "/tmp/talvenmir-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/a/b/c");
  std::ofstream(root + "/a/b/c/file.txt") << "x";
  auto folder = confine::check_folder(root);
  for (auto _ : state) {
    auto r = confine::resolve_confined(*folder, "a/b/c/file.txt", false, false);
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ResolveConfined);

}  // namespace
