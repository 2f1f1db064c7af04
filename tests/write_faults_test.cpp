// Writes whose steps fail: the target keeps its old content or gets the new one whole, and
// nothing made for the write is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "support/write_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

std::atomic<int> g_step{-1};
std::atomic<int> g_errno{0};

int inject(fsops::WriteStep step) { return static_cast<int>(step) == g_step.load() ? g_errno.load() : 0; }

class Faults : public WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    fsops::set_write_fault(inject);
  }
  void TearDown() override {
    fsops::set_write_fault(nullptr);
    g_step = -1;
  }
  static void fail_at(fsops::WriteStep step, int err) {
    g_errno = err;
    g_step = static_cast<int>(step);
  }
  static void heal() { g_step = -1; }

  std::size_t snapshots() const {
    const std::string dir = bridge->undo_root + "/task-1/originals";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  std::string journal_text() const { return read_file(bridge->undo_root + "/task-1/journal.json"); }
};

}  // namespace

TEST_F(Faults, BeforeTheRenameNothingChanges) {
  write_file(in("doc.txt"), "old");
  ASSERT_TRUE(write("first.txt", "x"));  // the task has a journal already
  const std::string journal_before = journal_text();

  struct Case {
    fsops::WriteStep step;
    int err;
    BridgeError error;
  } cases[] = {
      {fsops::WriteStep::rename, EIO, BridgeError::internal()},
      {fsops::WriteStep::rename, EACCES, BridgeError("denied", "macOS did not allow Talvenmir to use this file.")},
      {fsops::WriteStep::sync, EIO, BridgeError::internal()},
      {fsops::WriteStep::sync, ENOSPC, BridgeError("disk_full", "The disk is full, so nothing was written.")},
      {fsops::WriteStep::xattr_set, EIO, BridgeError::internal()},
      {fsops::WriteStep::xattr_get, EIO, BridgeError::internal()},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"doc.txt", "n/m/new.txt"}) {
      SCOPED_TRACE(target + " step " + std::to_string(static_cast<int>(c.step)));
      // A new file has no old value to read.
      if (target == "n/m/new.txt" && c.step == fsops::WriteStep::xattr_get) continue;
      fail_at(c.step, c.err);
      auto r = write(target, "new content");
      heal();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(read_file(in("doc.txt")), "old");
      EXPECT_FALSE(fs::exists(in("n")));
      EXPECT_TRUE(temporaries(proj.path).empty());
      EXPECT_EQ(snapshots(), 0u);
      EXPECT_EQ(journal_text(), journal_before);
    }
  }
}

TEST_F(Faults, AFailedJournalWriteIsReported) {
  write_file(in("doc.txt"), "old");
  ASSERT_TRUE(write("first.txt", "x"));
  const std::string journal_before = journal_text();

  fail_at(fsops::WriteStep::journal, EIO);
  auto r = write("doc.txt", "new content");
  heal();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError::internal());
  // The content was put in place whole; the journal on disk is as it was.
  EXPECT_EQ(read_file(in("doc.txt")), "new content");
  EXPECT_EQ(journal_text(), journal_before);
  EXPECT_TRUE(temporaries(proj.path).empty());

  // A temporary journal left by a crash is replaced by the next write.
  write_file(bridge->undo_root + "/task-1/journal.json.tmp", "{\"torn");
  ASSERT_TRUE(write("doc.txt", "third"));
  EXPECT_FALSE(fs::exists(bridge->undo_root + "/task-1/journal.json.tmp"));
  auto j = journal();
  ASSERT_EQ(j->entries.size(), 2u);
  EXPECT_EQ(std::get<fsops::entry::Replace>(j->entries[1]).path, "doc.txt");
}

TEST_F(Faults, FileSystemsWithoutUserAttributes) {
  for (auto step : {fsops::WriteStep::xattr_get, fsops::WriteStep::xattr_set}) {
    for (int err : {ENOTSUP, EOPNOTSUPP}) {
      write_file(in("doc.txt"), "old");
      fail_at(step, err);
      auto r = write("doc.txt", "new");
      heal();
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_file(in("doc.txt")), "new");
      EXPECT_FALSE(quarantine(in("doc.txt")));
      fs::remove(in("doc.txt"));
    }
  }
  // A new file has no old value; only setting one can be unsupported.
  fail_at(fsops::WriteStep::xattr_set, ENOTSUP);
  ASSERT_TRUE(write("fresh.txt", "new"));
  heal();
  EXPECT_FALSE(quarantine(in("fresh.txt")));
}

TEST_F(Faults, RootsFileLeftBehindIsReplaced) {
  fs::create_directories(tmp / "data/tasks/t9");
  write_file(tmp / "data/tasks/t9/roots.json.tmp", "[");
  ASSERT_TRUE(confine::bind_roots_task(*bridge, "t9", {BoundRoot{kProj, "P", AccessRight::edit}}));
  EXPECT_FALSE(fs::exists(tmp / "data/tasks/t9/roots.json.tmp"));
  EXPECT_EQ(confine::read_roots(tmp / "data/tasks", "t9")->value().size(), 1u);
}
