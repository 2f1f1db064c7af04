// The sweep of old task data: which tasks go, which stay, and that it runs at start-up under the
// change lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

using confine::Bridge;
using confine::GrantMap;

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::Driver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kNow = 1'800'000'000'000;  // the sweep's "now" in these tests

class Sweep : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(undo);
    fs::create_directories(tasks);
  }

  // undo/<id>/journal.json last written at `updated_ms`.
  void journal(const std::string& id, std::uint64_t updated_ms) {
    fs::create_directories(undo + "/" + id + "/originals");
    write_file(undo + "/" + id + "/originals/0123abcd", "kept copy");
    write_file(undo + "/" + id + "/journal.json",
               R"({"task_id":")" + id +
                   R"(","grant_id":"g","entries":[],"snapshot_bytes":9,"undone":false,"updated_ms":)" +
                   std::to_string(updated_ms) + "}");
  }
  // tasks/<id>/roots.json modified at `ms`.
  void roots(const std::string& id, std::uint64_t ms) {
    fs::create_directories(tasks + "/" + id);
    write_file(tasks + "/" + id + "/roots.json", "[]");
    touch(tasks + "/" + id + "/roots.json", ms);
  }
  static void touch(const std::string& path, std::uint64_t ms) {
    const struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    const struct timespec times[2] = {t, t};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("touch " + path);
  }
  static bool there(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  bool kept(const std::string& id) const { return there(undo + "/" + id) || there(tasks + "/" + id); }
  bool gone(const std::string& id) const { return !there(undo + "/" + id) && !there(tasks + "/" + id); }

  TempDir tmp;
  std::string undo = tmp / "data/undo";
  std::string tasks = tmp / "data/tasks";
};

}  // namespace

TEST_F(Sweep, TheJournalDecidesWhenItCanBeRead) {
  journal("old", kNow - 31 * kDay);
  roots("old", kNow - 1 * kDay);  // touched yesterday, but the journal says otherwise
  journal("exact", kNow - fsops::kTaskMaxAgeMs);
  journal("one-more", kNow - fsops::kTaskMaxAgeMs - 1);
  journal("future", kNow + 5 * kDay);
  journal("recent", kNow - 29 * kDay);
  fsops::sweep_tasks_at(undo, kNow);
  EXPECT_TRUE(gone("old"));
  EXPECT_TRUE(kept("exact"));
  EXPECT_TRUE(gone("one-more"));
  EXPECT_TRUE(kept("future"));
  EXPECT_TRUE(kept("recent"));
}

TEST_F(Sweep, WithoutAJournalTheNewerTimeDecides) {
  // roots.json 29 days, undo folder 40 days: the newer time keeps the task.
  roots("mixed", kNow - 29 * kDay);
  fs::create_directories(undo + "/mixed");
  touch(undo + "/mixed", kNow - 40 * kDay);
  // An unreadable journal counts as none.
  roots("broken", kNow - 31 * kDay);
  fs::create_directories(undo + "/broken");
  write_file(undo + "/broken/journal.json", "{not json");
  touch(undo + "/broken", kNow - 31 * kDay);
  // Known only by its roots.
  roots("roots-only", kNow - 31 * kDay);
  // Known only by a folder under tasks, without roots.json: no time at all.
  fs::create_directories(tasks + "/no-time");
  touch(tasks + "/no-time", kNow - 100 * kDay);
  // Only an undo folder.
  fs::create_directories(undo + "/undo-only");
  touch(undo + "/undo-only", kNow - 31 * kDay);

  fsops::sweep_tasks_at(undo, kNow);
  EXPECT_TRUE(kept("mixed"));
  EXPECT_TRUE(gone("broken"));
  EXPECT_TRUE(gone("roots-only"));
  EXPECT_TRUE(kept("no-time"));
  EXPECT_TRUE(gone("undo-only"));
}

TEST_F(Sweep, OnlyTaskIdsAreCandidates) {
  const std::string names[] = {".DS_Store", "a.b", "a b", std::string(81, 'x'), "caf\xc3\xa9", "bad\xff"};
  for (const auto& n : names) {
    fs::create_directories(undo + "/" + n);
    write_file(undo + "/" + n + "/journal.json",
               R"({"task_id":"x","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":1})");
    touch(undo + "/" + n, 1000);
    fs::create_directories(tasks + "/" + n);
    touch(tasks + "/" + n, 1000);
  }
  // A file named like a task is a candidate too (the kind of entry is not looked at), but a file
  // where a task's folder belongs is not removed.
  write_file(undo + "/plain-file", "x");
  touch(undo + "/plain-file", 1000);
  journal(std::string(80, 'y'), 1);
  fsops::sweep_tasks_at(undo, kNow);
  for (const auto& n : names) EXPECT_TRUE(there(undo + "/" + n) && there(tasks + "/" + n)) << n;
  EXPECT_TRUE(there(undo + "/plain-file"));
  EXPECT_TRUE(gone(std::string(80, 'y')));
}

TEST_F(Sweep, ALinkIsNotFollowed) {
  // undo/<id> and tasks/<id> are links to a folder outside, old enough to go.
  fs::create_directories(tmp / "outside/sub");
  write_file(tmp / "outside/journal.json",
             R"({"task_id":"lnk","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":1})");
  write_file(tmp / "outside/sub/precious.txt", "precious");
  fs::create_symlink(tmp / "outside", undo + "/lnk");
  fs::create_symlink(tmp / "outside", tasks + "/lnk");
  fsops::sweep_tasks_at(undo, kNow);
  EXPECT_TRUE(gone("lnk"));
  EXPECT_EQ(read_file(tmp / "outside/sub/precious.txt"), "precious");
  EXPECT_TRUE(there(tmp / "outside/journal.json"));
}

TEST_F(Sweep, MissingFoldersAreNothingToDo) {
  fs::remove_all(tmp / "data");
  fsops::sweep_tasks_at(undo, kNow);
  EXPECT_FALSE(there(tmp / "data"));
}

namespace {

// True while the thread sleeps in the kernel on a futex, as one blocked on a held mutex does.
bool sleeps_on_a_lock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  return static_cast<bool>(in >> call) && call == SYS_futex;
}

}  // namespace

TEST_F(Sweep, HoldsTheChangeLockForItsWholeRun) {
  journal("old", 1);
  auto bridge = std::make_shared<Bridge>(tmp / "data/grants.json", GrantMap{}, undo, fsops::journal_folder);
  std::unique_lock held(bridge->change_lock);
  std::atomic<pid_t> tid{0};
  std::thread sweeper([&tid, share = bridge]() mutable {
    tid = ::gettid();
    fsops::sweep_tasks(std::move(share));
  });
  // While a change holds the lock, the sweep waits for it: once its thread sleeps on the lock,
  // nothing has been swept.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(tid != 0 && sleeps_on_a_lock(tid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(sleeps_on_a_lock(tid));
  EXPECT_TRUE(kept("old"));
  held.unlock();
  sweeper.join();
  EXPECT_TRUE(gone("old"));
  // The sweep gave its share of the bridge back.
  EXPECT_EQ(bridge.use_count(), 1);
}

TEST(SweepAtStart, TheSetupStepStartsIt) {
  TempDir tmp;
  fs::create_directories(tmp / "data/undo/old-task");
  write_file(tmp / "data/undo/old-task/journal.json",
             R"({"task_id":"old-task","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":1})");
  fs::create_directories(tmp / "data/tasks/old-task");
  write_file(tmp / "data/tasks/old-task/roots.json", "[]");
  fs::create_directories(tmp / "data/undo/new-task");
  write_file(tmp / "data/undo/new-task/journal.json",
             R"({"task_id":"new-task","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":)" +
                 std::to_string(fsops::now_ms()) + "}");

  Driver d({"--data", tmp / "data", "--home", tmp.path()});
  // The sweep runs on its own thread; a change command after it finds the old task gone.
  // The sweep removes undo/<task> before tasks/<task>: wait for both.
  for (int i = 0; i < 200 && (fs::exists(tmp / "data/undo/old-task") || fs::exists(tmp / "data/tasks/old-task")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(tmp / "data/undo/old-task"));
  EXPECT_FALSE(fs::exists(tmp / "data/tasks/old-task"));
  EXPECT_TRUE(fs::exists(tmp / "data/undo/new-task/journal.json"));
  auto r = d.send(Json{{"id", 1}, {"cmd", "journal"}, {"args", {{"taskId", "old-task"}}}});
  EXPECT_TRUE(r["json"].is_null()) << r.dump();
  EXPECT_EQ(d.finish(), 0);
}
