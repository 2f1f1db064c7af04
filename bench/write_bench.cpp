// The cost of undo: write_text over an existing file (snapshot of the old content, unnamed
// temporary file, flushes, journal, rename, folder flush) against a plain write, flush and rename
// of the same bytes, at 1 KiB, 4 KiB and 1 MiB; and write_text in a task that already has 1,000
// entries against the task's first write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "confine.h"
#include "fsops.h"
#include "util/sys.h"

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
    bridge = std::make_shared<Bridge>(root + "/data/grants.json", grants, root + "/data/undo");
  }
  ~Place() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void plain_replace(const std::string& dir, const std::string& name, const std::string& content) {
  const std::string tmp = dir + "/." + name + ".tmp";
  sys::Fd fd(::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
  if (!fd || !sys::write_all(fd.get(), content) || !sys::fsync_fd(fd.get())) std::abort();
  fd.reset();
  if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) std::abort();
}

void BM_WriteTextWithUndo(benchmark::State& state) {
  Place place;
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  plain_replace(place.folder, "file.txt", content);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A task's snapshots stop at 200 MiB: start a fresh task now and then, outside the timing.
    if (++n % 100 == 0) {
      state.PauseTiming();
      std::filesystem::remove_all(place.bridge->undo_root);
      state.ResumeTiming();
    }
    auto r = fsops::write_text(*place.bridge, kGrant, "bench", "file.txt", content);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteTextWithUndo)->Arg(1 << 10)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

// A journal of `entries` created files (their identities made up: only the journal's size counts).
void seed_journal(const Place& place, std::size_t entries) {
  fsops::Journal j;
  j.task_id = "bench";
  j.grant_id = kGrant;
  for (std::size_t i = 0; i < entries; ++i) {
    j.entries.emplace_back(fsops::entry::Create{kGrant, "seed/file-" + std::to_string(i) + ".txt", {},
                                                fsops::Sig{1024, 1'700'000'000'000'000'000u + i, 1000 + i}});
  }
  std::filesystem::remove_all(place.bridge->undo_root);
  if (!fsops::write_journal(place.bridge->undo_root, j)) std::abort();
}

// write_text of a new 1 KiB file into a task with state.range(0) entries (0: the task's first).
void BM_WriteTextIntoTask(benchmark::State& state) {
  Place place;
  const std::string content(1024, 'x');
  const auto entries = static_cast<std::size_t>(state.range(0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (entries == 0) std::filesystem::remove_all(place.bridge->undo_root);
    else if (n % 50 == 0) seed_journal(place, entries);
    const std::string name = "new-" + std::to_string(n++) + ".txt";
    state.ResumeTiming();
    auto r = fsops::write_text(*place.bridge, kGrant, "bench", name, content);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_WriteTextIntoTask)->Arg(0)->Arg(1000)->UseRealTime();

void BM_PlainWriteSyncRename(benchmark::State& state) {
  Place place;
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) plain_replace(place.folder, "file.txt", content);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlainWriteSyncRename)->Arg(1 << 10)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
