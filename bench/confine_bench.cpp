// The checks that listing and search run for every entry they meet, one path resolution, and the
// reading commands on a small file three folders down, beside a bare open and read of it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "confine.h"
#include "fsops.h"
#include "util/text.h"

using confine::Bridge;
using confine::Grant;
using confine::GrantMap;

namespace {

void BM_PathIsSensitiveAscii(benchmark::State& state) {
  const std::string path = "/home/user/projects/talvenmir/src/confine/paths.cpp";
  for (auto _ : state) benchmark::DoNotOptimize(confine::path_is_sensitive(path));
}
BENCHMARK(BM_PathIsSensitiveAscii);

void BM_PathIsSensitiveUnicode(benchmark::State& state) {
  const std::string path =
      "/home/user/Dokumente/Stra\xC3\x9F"
      "e/\xC3\x9C"
      "bersicht.md";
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
    auto r = confine::resolve_confined(*folder, "a/b/c/file.txt");
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ResolveConfined);

const std::string kGrant = "0123456789abcdef0123456789abcdef";

// A granted folder holding a/b/c/file.txt (4 KiB), made once per run.
struct ReadPlace {
  std::string root;
  std::unique_ptr<Bridge> bridge;

  static ReadPlace& get() {
    static ReadPlace p;
    return p;
  }

 private:
  ReadPlace() {
    char tmpl[] = "/tmp/talvenmir-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/proj/a/b/c");
    std::ofstream(root + "/proj/a/b/c/file.txt") << std::string(4096, 'x');
    auto folder = confine::check_folder(root + "/proj");
    GrantMap grants{{kGrant, Grant{folder->path, "proj", folder->dev, folder->ino, 1}}};
    bridge = std::make_unique<Bridge>(root + "/grants.json", grants, root + "/undo", fsops::journal_folder);
  }
  ~ReadPlace() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_ReadBytesCommand(benchmark::State& state) {
  auto& p = ReadPlace::get();
  for (auto _ : state) {
    auto r = fsops::read_bytes(*p.bridge, kGrant, "a/b/c/file.txt", 1 << 20);
    if (!r) state.SkipWithError("read_bytes failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadBytesCommand);

void BM_StatCommand(benchmark::State& state) {
  auto& p = ReadPlace::get();
  for (auto _ : state) benchmark::DoNotOptimize(fsops::stat(*p.bridge, kGrant, "a/b/c/file.txt"));
}
BENCHMARK(BM_StatCommand);

void BM_ListCommand(benchmark::State& state) {
  auto& p = ReadPlace::get();
  for (auto _ : state) benchmark::DoNotOptimize(fsops::list(*p.bridge, kGrant, "a", 3));
}
BENCHMARK(BM_ListCommand);

// The baseline: the same file opened by its path, read and closed.
void BM_BareOpenRead(benchmark::State& state) {
  auto& p = ReadPlace::get();
  const std::string path = p.root + "/proj/a/b/c/file.txt";
  std::string buf(8192, '\0');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, buf.data(), buf.size()));
    ::close(fd);
  }
}
BENCHMARK(BM_BareOpenRead);

}  // namespace
