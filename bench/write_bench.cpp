// The cost of undo, each row beside its baseline in the same run, the two measured in turn
// (interleaved repetitions, so a noisy disk weighs on both alike) and reported as medians with
// their ratio (counters "ours_us", "base_us", "ratio"):
// - write_text replacing a 1 KiB file (snapshot of the old content, unnamed temporary file,
//   flushes, journal, rename, folder flush) against a C write + fsync + rename, with and without
//   the flush of the folder that makes the rename durable;
// - write_text of a new 1 KiB file into a task that already has 1,000 entries against the task's
//   first write;
// - undo of a task of 1,000 created files against unlinking the same files (and flushing their
//   folder once).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "confine.h"
#include "fsops.h"
#include "util/sys.h"

using confine::Bridge;
using confine::Grant;
using confine::GrantMap;

namespace {

const std::string kGrant = "0123456789abcdef0123456789abcdef";

struct Place {
  std::string root;
  std::string folder;
  std::shared_ptr<Bridge> bridge;

  Place() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/talvenmir-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    folder = root + "/proj";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(root + "/data");
    struct stat st {};
    ::lstat(folder.c_str(), &st);
    GrantMap grants{{kGrant, Grant{folder, "proj", static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino), 1}}};
    bridge = std::make_shared<Bridge>(root + "/data/grants.json", grants, root + "/data/undo", fsops::journal_folder);
  }
  ~Place() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `ours` and `base` in turn once per iteration (each after its own untimed setup) and
// reports both medians and their ratio. The benchmark's own time is the sum of both.
void side_by_side(benchmark::State& state, const std::function<double()>& ours, const std::function<double()>& base,
                  const char* base_name = "base_us") {
  std::vector<double> a, b;
  for (auto _ : state) {
    const double x = ours();
    const double y = base();
    a.push_back(x);
    b.push_back(y);
    state.SetIterationTime((x + y) / 1e6);
  }
  const double ma = median(a), mb = median(b);
  state.counters["ours_us"] = ma;
  state.counters[base_name] = mb;
  state.counters["ratio"] = mb > 0 ? ma / mb : 0;
}

void plain_replace(const std::string& dir, const std::string& name, const std::string& content, bool sync_dir) {
  const std::string tmp = dir + "/." + name + ".tmp";
  sys::Fd fd(::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
  if (!fd || !sys::write_all(fd.get(), content) || !sys::fsync_fd(fd.get())) std::abort();
  fd.reset();
  if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) std::abort();
  if (sync_dir && !sys::sync_folder(dir)) std::abort();
}

// write_text over an existing file of range(0) bytes, against a C write + fsync + rename of the
// same bytes; range(1) = 1 adds the folder flush to the baseline.
void BM_ReplaceWithUndo(benchmark::State& state) {
  Place place;
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  const bool sync_dir = state.range(1) != 0;
  plain_replace(place.folder, "file.txt", content, true);
  plain_replace(place.folder, "plain.txt", content, true);
  std::uint64_t n = 0;
  side_by_side(
      state,
      [&] {
        // A task's snapshots stop at 200 MiB: start a fresh task now and then, outside the timing.
        if (++n % 100 == 0) std::filesystem::remove_all(place.bridge->undo_root);
        const auto t0 = Clock::now();
        auto r = fsops::write_text(*place.bridge, kGrant, "bench", "file.txt", content);
        const auto t1 = Clock::now();
        if (!r) state.SkipWithError(r.error().message.c_str());
        return micros(t1 - t0);
      },
      [&] {
        const auto t0 = Clock::now();
        plain_replace(place.folder, "plain.txt", content, sync_dir);
        return micros(Clock::now() - t0);
      },
      sync_dir ? "c_write_fsync_rename_dirsync_us" : "c_write_fsync_rename_us");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReplaceWithUndo)
    ->Args({1 << 10, 0})
    ->Args({1 << 10, 1})
    ->Args({4 << 10, 1})
    ->Args({1 << 20, 1})
    ->Iterations(200)
    ->UseManualTime();

// A journal of `entries` created files (their identities made up: only the journal's size counts).
void seed_journal(const Place& place, const std::string& task, std::size_t entries) {
  fsops::Journal j;
  j.task_id = task;
  j.grant_id = kGrant;
  for (std::size_t i = 0; i < entries; ++i) {
    j.entries.emplace_back(fsops::entry::Create{kGrant,
                                                "seed/file-" + std::to_string(i) + ".txt",
                                                {},
                                                fsops::Sig{1024, 1'700'000'000'000'000'000u + i, 1000 + i}});
  }
  std::filesystem::remove_all(place.bridge->undo_root + "/" + task);
  if (!fsops::write_journal(place.bridge->undo_root, j)) std::abort();
}

// write_text of a new 1 KiB file into a task with range(0) entries, against the first write of a
// new task.
void BM_WriteIntoLargeTask(benchmark::State& state) {
  Place place;
  const std::string content(1024, 'x');
  const auto entries = static_cast<std::size_t>(state.range(0));
  std::uint64_t n = 0;
  side_by_side(
      state,
      [&] {
        if (n % 100 == 0) seed_journal(place, "large", entries);
        const std::string name = "large-" + std::to_string(n) + ".txt";
        const auto t0 = Clock::now();
        auto r = fsops::write_text(*place.bridge, kGrant, "large", name, content);
        const auto t1 = Clock::now();
        if (!r) state.SkipWithError(r.error().message.c_str());
        return micros(t1 - t0);
      },
      [&] {
        const std::string task = "first" + std::to_string(n);
        const std::string name = "first-" + std::to_string(n++) + ".txt";
        const auto t0 = Clock::now();
        auto r = fsops::write_text(*place.bridge, kGrant, task, name, content);
        const auto t1 = Clock::now();
        if (!r) state.SkipWithError(r.error().message.c_str());
        std::filesystem::remove_all(place.bridge->undo_root + "/" + task);
        return micros(t1 - t0);
      },
      "first_write_us");
}
BENCHMARK(BM_WriteIntoLargeTask)->Arg(1000)->Iterations(300)->UseManualTime();

// range(0) files of 1 KiB in `dir`, flushed; their identities.
std::vector<std::pair<std::string, fsops::Sig>> make_files(const std::string& dir, std::size_t count) {
  std::filesystem::create_directories(dir);
  const std::string content(1024, 'x');
  std::vector<std::pair<std::string, fsops::Sig>> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "f-" + std::to_string(i) + ".txt";
    sys::Fd fd(::open((dir + "/" + name).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd || !sys::write_all(fd.get(), content)) std::abort();
    struct stat st {};
    ::fstat(fd.get(), &st);
    out.emplace_back(name, *fsops::sig_from_stat(st));
  }
  ::sync();
  return out;
}

// undo of a task that created range(0) files, against unlinking the same number of files and
// flushing their folder once.
void BM_UndoLargeTask(benchmark::State& state) {
  Place place;
  const auto count = static_cast<std::size_t>(state.range(0));
  std::uint64_t n = 0;
  side_by_side(
      state,
      [&] {
        const std::string rel = "u" + std::to_string(n);
        auto files = make_files(place.folder + "/" + rel, count);
        fsops::Journal j;
        j.task_id = "undo";
        j.grant_id = kGrant;
        for (const auto& [name, sig] : files)
          j.entries.emplace_back(fsops::entry::Create{kGrant, rel + "/" + name, {}, sig});
        std::filesystem::remove_all(place.bridge->undo_root + "/undo");
        if (!fsops::write_journal(place.bridge->undo_root, j)) std::abort();
        const auto t0 = Clock::now();
        auto r = fsops::undo(*place.bridge, "undo");
        const auto t1 = Clock::now();
        if (!r || !r->left.empty() || r->removed_files != count) state.SkipWithError("undo left files");
        std::filesystem::remove_all(place.folder + "/" + rel);
        std::filesystem::remove_all(place.root + "/Trash");
        return micros(t1 - t0);
      },
      [&] {
        const std::string dir = place.folder + "/b" + std::to_string(n++);
        auto files = make_files(dir, count);
        const auto t0 = Clock::now();
        sys::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const auto& f : files) {
          if (::unlinkat(d.get(), f.first.c_str(), 0) != 0) std::abort();
        }
        if (!sys::sync_folder(d.get())) std::abort();
        const auto t1 = Clock::now();
        std::filesystem::remove_all(dir);
        return micros(t1 - t0);
      },
      "unlink_us");
}
BENCHMARK(BM_UndoLargeTask)->Arg(1000)->Iterations(7)->UseManualTime();

}  // namespace
