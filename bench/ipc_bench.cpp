// The headless driver as its callers use it, beside the floor of the same work without it: a
// request's round trip against a line echoed by cat, lines written ahead, a 10 MB write_text
// against a bare write + fsync + rename, and the driver's peak memory answering read_bytes of a
// 25 MiB file against the file's size.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "confine.h"
#include "side_by_side.h"

using confine::Grant;
using confine::GrantMap;

namespace {

namespace fs = std::filesystem;

const std::string kGrant = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kWriteBytes = 10'000'000;
constexpr std::size_t kReadBytes = 25 * 1048576;

// A child whose standard input and output are pipes of ours.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  void write(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(in_, p, left);
      if (n <= 0) throw std::runtime_error("the child stopped reading");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The next line, without its line feed.
  std::string read_line() {
    for (;;) {
      const std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      char chunk[1 << 16];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the child ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The child's peak resident memory so far, in bytes.
  std::uint64_t peak_memory() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmHWM:") {
        std::uint64_t kb = 0;
        status >> kb;
        return kb * 1024;
      }
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::size_t scanned_ = 0;
};

class Setup {
 public:
  static Setup& get() {
    static Setup s;
    return s;
  }
  std::string top, data, root, home;

  std::vector<std::string> driver_args() const { return {TALVENMIR_IPC_BIN, "--data", data, "--home", home}; }

 private:
  Setup() {
    top = bench::temp_folder("talvenmir-ipc-bench");
    data = top + "/data";
    root = top + "/root";
    home = top + "/home";
    for (const auto& d : {data, root, home}) fs::create_directories(d);
    auto folder = *confine::check_folder(root);
    GrantMap grants{{kGrant, Grant{folder.path, "root", folder.dev, folder.ino, 1}}};
    std::ofstream(data + "/grants.json") << *confine::grants_json(grants);
    std::ofstream(root + "/small.txt") << "hello\n";
    std::string big(kReadBytes, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    std::ofstream(root + "/big.bin", std::ios::binary) << big;
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

std::string line_of(const std::string& cmd, const std::string& args) {
  return R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}\n";
}

// A driver started once per benchmark, past its start-up.
std::unique_ptr<Child> started_driver() {
  auto d = std::make_unique<Child>(Setup::get().driver_args());
  d->write(line_of("device_id", "{}"));
  if (d->read_line().find(R"("ok":true)") == std::string::npos) throw std::runtime_error("the driver failed");
  return d;
}

void round_trip(benchmark::State& state, const std::string& line) {
  auto driver = started_driver();
  Child cat({"cat"});
  bench::side_by_side(
      state,
      [&] {
        driver->write(line);
        benchmark::DoNotOptimize(driver->read_line());
      },
      [&] {
        cat.write(line);
        benchmark::DoNotOptimize(cat.read_line());
      },
      1e6, "us");
}

void BM_DeviceIdRoundTripVsCat(benchmark::State& state) { round_trip(state, line_of("device_id", "{}")); }
BENCHMARK(BM_DeviceIdRoundTripVsCat)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1);

void BM_StatRoundTripVsCat(benchmark::State& state) {
  round_trip(state, line_of("stat", R"({"grantId":")" + kGrant + R"(","path":"small.txt"})"));
}
BENCHMARK(BM_StatRoundTripVsCat)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1);

// 200 lines written at once, then their answers read; the figures are per line.
void BM_DeviceIdWrittenAheadVsCat(benchmark::State& state) {
  constexpr int kLines = 200;
  auto driver = started_driver();
  Child cat({"cat"});
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += line_of("device_id", "{}");
  auto batch = [&](Child& c) {
    c.write(lines);
    for (int i = 0; i < kLines; ++i) benchmark::DoNotOptimize(c.read_line());
  };
  bench::side_by_side(
      state, [&] { batch(*driver); }, [&] { batch(cat); }, 1e6 / kLines, "us_per_line");
}
BENCHMARK(BM_DeviceIdWrittenAheadVsCat)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1);

// write_text of 10 MB replacing a file, against writing the same bytes to a new file, flushing
// it and renaming it over the old one.
void BM_WriteText10MBVsBareWrite(benchmark::State& state) {
  auto driver = started_driver();
  const std::string content(kWriteBytes, 'x');
  const std::string line =
      line_of("write_text",
              R"({"grantId":")" + kGrant + R"(","taskId":"bench","path":"ten.txt","content":")" + content + R"("})");
  const std::string bare = Setup::get().root + "/bare.txt";
  bench::side_by_side(
      state,
      [&] {
        driver->write(line);
        if (driver->read_line().find(R"("ok":true)") == std::string::npos) state.SkipWithError("write_text failed");
      },
      [&] {
        const std::string tmp = bare + ".tmp";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), bare.c_str()) != 0) {
          state.SkipWithError("bare write failed");
        }
      });
}
BENCHMARK(BM_WriteText10MBVsBareWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The driver's peak memory reading 25 MiB as raw bytes, against the file's size. A fresh driver
// each time: the peak only grows.
void BM_ReadBytes25MiBPeakMemory(benchmark::State& state) {
  const std::string line = line_of("read_bytes", R"({"grantId":")" + kGrant + R"(","path":"big.bin","max":26214400})");
  double peak = 0, idle = 0;
  for (auto _ : state) {
    auto driver = started_driver();
    idle = static_cast<double>(driver->peak_memory());
    driver->write(line);
    const std::string answer = driver->read_line();
    if (answer.size() < kReadBytes) state.SkipWithError("read_bytes failed");
    peak = static_cast<double>(driver->peak_memory());
  }
  constexpr double mib = 1048576.0;
  state.counters["ours_peak_MiB"] = peak / mib;
  state.counters["idle_MiB"] = idle / mib;
  state.counters["base_file_MiB"] = static_cast<double>(kReadBytes) / mib;
  state.counters["ratio"] = peak / static_cast<double>(kReadBytes);
}
BENCHMARK(BM_ReadBytes25MiBPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
