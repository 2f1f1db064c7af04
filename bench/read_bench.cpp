// read_text of a 10 MiB text file (a slice of 60,000 characters), beside a bare read of the same
// file into newly allocated memory (open, read to the end, close) in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "confine.h"
#include "fsops.h"
#include "side_by_side.h"

using confine::Bridge;
using confine::Grant;
using confine::GrantMap;

namespace {

namespace fs = std::filesystem;

const std::string kGrant = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kFileBytes = 10 * 1048576;

class Setup {
 public:
  static Setup& get() {
    static Setup s;
    return s;
  }
  std::string top, file;
  std::unique_ptr<Bridge> bridge;

 private:
  // Lines of words, a few with accented letters, as a document or a log would be.
  Setup() {
    top = bench::temp_folder("talvenmir-read-bench");
    fs::create_directories(top + "/root");
    file = top + "/root/ten.txt";
    std::mt19937 rng(3);
    std::string text;
    text.reserve(kFileBytes + 100);
    while (text.size() < kFileBytes) {
      const int len = 2 + static_cast<int>(rng() % 9);
      for (int i = 0; i < len; ++i) text += static_cast<char>('a' + rng() % 26);
      if (rng() % 400 == 0) text += "é";
      text += rng() % 12 == 0 ? '\n' : ' ';
    }
    text.resize(kFileBytes);
    std::ofstream(file, std::ios::binary) << text;
    auto folder = *confine::check_folder(top + "/root");
    GrantMap grants{{kGrant, Grant{folder.path, "root", folder.dev, folder.ino, 1}}};
    bridge = std::make_unique<Bridge>(top + "/grants.json", grants, top + "/undo", fsops::journal_folder);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

void BM_ReadText10MiBVsBareRead(benchmark::State& state) {
  auto& s = Setup::get();
  bench::side_by_side(
      state,
      [&] {
        auto r = fsops::read_text(*s.bridge, kGrant, "ten.txt", static_cast<std::uint64_t>(state.range(0)), 60'000);
        if (!r || r->end - r->start != 60'000) state.SkipWithError("read_text failed");
        benchmark::DoNotOptimize(r);
      },
      [&] {
        // Into memory of its own, as any reader of a whole file does (left uninitialised).
        const int fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
        std::unique_ptr<char[]> buf(new char[kFileBytes + 1]);
        std::size_t have = 0;
        for (ssize_t n; (n = ::read(fd, buf.get() + have, kFileBytes + 1 - have)) > 0;)
          have += static_cast<std::size_t>(n);
        ::close(fd);
        if (have != kFileBytes) state.SkipWithError("bare read failed");
        benchmark::DoNotOptimize(buf.get());
      });
}
// The slice from the start, and from the middle of the file.
BENCHMARK(BM_ReadText10MiBVsBareRead)
    ->Arg(0)
    ->Arg(5'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

}  // namespace
