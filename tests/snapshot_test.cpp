// Snapshots kept on request: within the limits a copy and its key, outside them null, and the
// task's journal started either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/write_fixture.h"

using confine::AccessRight;

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class Snapshot : public WriteFixture {
 protected:
  Result<std::optional<fsops::SnapshotResult>> snap(const std::string& path, const std::string& task = "task-1",
                                                    const std::string& grant = kProj) {
    return fsops::snapshot(*bridge, grant, task, path);
  }
  bool has_journal(const std::string& task = "task-1") const {
    return fs::exists(bridge->undo_root + "/" + task + "/journal.json");
  }
  std::size_t copies(const std::string& task = "task-1") const {
    const std::string dir = bridge->undo_root + "/" + task + "/originals";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

bool is_key(const std::string& key) {
  return key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST_F(Snapshot, KeepsACopyWithItsTime) {
  write_file(in("a.txt"), "hello");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in("a.txt").c_str(), times, 0), 0);

  auto r = snap("a.txt");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_TRUE(is_key((*r)->key)) << (*r)->key;
  EXPECT_EQ((*r)->bytes, 5u);
  const std::string copy = *fsops::snapshot_path(bridge->undo_root, "task-1", (*r)->key);
  EXPECT_EQ(read_file(copy), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);

  // Counted, but no entry: the file itself did not change.
  auto j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->snapshot_bytes, 5u);
  EXPECT_TRUE(j->entries.empty());
  EXPECT_EQ(j->grant_id, kProj);

  // Each call keeps a new copy under a new key.
  auto again = snap("a.txt");
  ASSERT_TRUE(again && *again);
  EXPECT_NE((*again)->key, (*r)->key);
  EXPECT_EQ(journal()->snapshot_bytes, 10u);
}

TEST_F(Snapshot, NullOutsideTheLimits) {
  // A folder: null, and the journal is not touched.
  fs::create_directories(in("dir"));
  auto folder = snap("dir");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  EXPECT_FALSE(has_journal());

  // Over 10 MiB: null, but the journal is started.
  write_file(in("big.bin"), std::string(fsops::kSnapshotFileLimit + 1, 'b'));
  auto big = snap("big.bin");
  ASSERT_TRUE(big);
  EXPECT_FALSE(*big);
  EXPECT_TRUE(has_journal());
  EXPECT_EQ(journal()->snapshot_bytes, 0u);
  EXPECT_EQ(copies(), 0u);

  // Exactly 10 MiB is kept.
  write_file(in("edge.bin"), std::string(fsops::kSnapshotFileLimit, 'e'));
  auto edge = snap("edge.bin");
  ASSERT_TRUE(edge && *edge);
  EXPECT_EQ((*edge)->bytes, fsops::kSnapshotFileLimit);

  // The task's budget: a copy that would pass 200 MiB is not made.
  auto j = *journal();
  j.snapshot_bytes = fsops::kSnapshotBudget - 4;
  ASSERT_TRUE(fsops::write_journal(bridge->undo_root, j));
  write_file(in("five.txt"), "12345");
  write_file(in("four.txt"), "1234");
  auto over = snap("five.txt");
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
  auto fits = snap("four.txt");
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ(journal()->snapshot_bytes, fsops::kSnapshotBudget);
}

TEST_F(Snapshot, EitherRightOfTheTasksRootsWillDo) {
  bind("task-1", {{kProj, "Proj", AccessRight::edit}, {kOther, "Other", AccessRight::read_only}});
  write_file(tmp / "other/r.txt", "read only");
  auto r = snap("r.txt", "task-1", kOther);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->bytes, 9u);

  // A folder that is not one of the task's roots is refused.
  bind("task-2", {{kProj, "Proj", AccessRight::edit}});
  auto refused = snap("r.txt", "task-2", kOther);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BridgeError("not_in_task", "This folder isn't part of this chat."));
  EXPECT_FALSE(has_journal("task-2"));
}

TEST_F(Snapshot, Refusals) {
  write_file(in("a.txt"), "a");
  EXPECT_EQ(snap("a.txt", "task-1", "ffffffffffffffffffffffffffffffff").error().code, std::string_view("no_grant"));
  EXPECT_EQ(snap("nothing.txt").error().code, std::string_view("not_found"));
  EXPECT_FALSE(snap("../a.txt"));
  EXPECT_FALSE(snap("/etc/passwd"));
  EXPECT_EQ(snap("a.txt", "no such task!").error(), BridgeError("bad_task", "That is not a task id."));
  EXPECT_EQ(snap("a.txt", std::string("task\0", 5)).error().code, std::string_view("bad_task"));
  EXPECT_FALSE(fs::exists(bridge->undo_root));

  // A task whose journal belongs to another folder, without roots.
  write_file(tmp / "other/b.txt", "b");
  ASSERT_TRUE(snap("a.txt"));
  EXPECT_EQ(snap("b.txt", "task-1", kOther).error(),
            BridgeError("wrong_folder", "This task belongs to a different folder."));
}

TEST_F(Snapshot, ALinkIsCopiedAsTheFileItLeadsTo) {
  write_file(in("real.txt"), "real");
  fs::create_symlink("real.txt", in("link.txt"));
  auto r = snap("link.txt");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(read_file(*fsops::snapshot_path(bridge->undo_root, "task-1", (*r)->key)), "real");
}
