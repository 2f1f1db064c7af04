// Writes whose steps fail: the target keeps its old content or gets the new one whole, and
// nothing made for the write is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "support/write_fixture.h"
#include "util/store.h"
#include "util/sys.h"

using confine::AccessRight;
using confine::BoundRoot;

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
      {fsops::WriteStep::rename, EACCES,
       BridgeError("denied", "This computer did not allow Talvenmir to use this file.")},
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

// The journal names a change before it is made: when it cannot be written, the change is not
// made, so the error tells the truth, and nothing made for it stays.
TEST_F(Faults, AFailedJournalWriteChangesNothing) {
  write_file(in("doc.txt"), "old");
  write_file(in("src.txt"), "copied");
  ASSERT_TRUE(write("first.txt", "x"));
  const std::string journal_before = journal_text();

  using Change = std::function<Result<fsops::WriteResult>()>;
  const std::pair<const char*, Change> changes[] = {
      {"replace", [&] { return write("doc.txt", "new content"); }},
      {"create in new folders", [&] { return write("n/m/new.txt", "new content"); }},
      {"edit", [&] { return fsops::edit_text(*bridge, kProj, "task-1", "doc.txt", "old", "new"); }},
      {"copy over", [&] { return fsops::copy_file(*bridge, "task-1", kProj, "src.txt", kProj, "doc.txt"); }},
      {"copy to new folders",
       [&] { return fsops::copy_file(*bridge, "task-1", kProj, "src.txt", kProj, "n/m/c.txt"); }},
  };
  for (int err : {EIO, ENOSPC}) {
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(std::string(name) + " errno " + std::to_string(err));
      fail_at(fsops::WriteStep::journal, err);
      auto r = change();
      heal();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), BridgeError::from_io(err));
      EXPECT_EQ(read_file(in("doc.txt")), "old");
      EXPECT_FALSE(fs::exists(in("n")));
      EXPECT_TRUE(temporaries(proj.path).empty());
      EXPECT_EQ(snapshots(), 0u);
      EXPECT_EQ(journal_text(), journal_before);
    }
  }

  // A temporary journal left by a crash is replaced by the next write.
  write_file(bridge->undo_root + "/task-1/journal.json.tmp", "{\"torn");
  ASSERT_TRUE(write("doc.txt", "third"));
  EXPECT_FALSE(fs::exists(bridge->undo_root + "/task-1/journal.json.tmp"));
  auto j = journal();
  ASSERT_EQ(j->entries.size(), 2u);
  EXPECT_EQ(std::get<fsops::entry::Replace>(j->entries[1]).path, "doc.txt");
}

// The first change of a task that cannot be recorded leaves no journal behind either.
TEST_F(Faults, AFailedFirstChangeLeavesNoJournal) {
  write_file(in("doc.txt"), "old");
  fail_at(fsops::WriteStep::rename, EIO);
  EXPECT_EQ(write("doc.txt", "new").error(), BridgeError::internal());
  heal();
  EXPECT_FALSE(journal());
  EXPECT_EQ(read_file(in("doc.txt")), "old");
  EXPECT_EQ(snapshots(), 0u);
}

namespace {
std::string g_failing_folder;
int fail_folder_sync(int fd) {
  auto where = sys::fd_path(fd);
  return where && *where == g_failing_folder ? EIO : 0;
}
struct FolderSyncFailure {
  explicit FolderSyncFailure(std::string folder) {
    g_failing_folder = std::move(folder);
    sys::set_folder_sync_fault(fail_folder_sync);
  }
  ~FolderSyncFailure() { sys::set_folder_sync_fault(nullptr); }
};
}  // namespace

TEST_F(Faults, AFolderThatCannotBeFlushedFailsTheWrite) {
  write_file(in("doc.txt"), "old");
  ASSERT_TRUE(write("first.txt", "x"));
  {
    // The journal's own folder: the change is not made.
    FolderSyncFailure failing(bridge->undo_root + "/task-1");
    EXPECT_EQ(write("doc.txt", "new").error(), BridgeError::internal());
  }
  EXPECT_EQ(read_file(in("doc.txt")), "old");
  EXPECT_EQ(journal()->entries.size(), 1u);
  {
    // The snapshot's folder, flushed while the entry is written: the change is not made, and
    // neither the entry nor the snapshot stays.
    FolderSyncFailure failing(bridge->undo_root + "/task-1/originals");
    EXPECT_EQ(write("doc.txt", "new").error(), BridgeError::internal());
  }
  EXPECT_EQ(read_file(in("doc.txt")), "old");
  EXPECT_EQ(journal()->entries.size(), 1u);
  EXPECT_EQ(snapshots(), 0u);
  {
    // A new folder inside the grant: taken back.
    FolderSyncFailure failing(proj.path);
    EXPECT_EQ(write("n/new.txt", "new").error(), BridgeError::internal());
  }
  EXPECT_FALSE(fs::exists(in("n")));
  {
    // The file's folder, after the rename: the change was made and recorded, and says so.
    FolderSyncFailure failing(proj.path);
    EXPECT_EQ(write("doc.txt", "new").error(), BridgeError("io", fsops::kChangedNotSafe));
  }
  EXPECT_EQ(read_file(in("doc.txt")), "new");
  ASSERT_EQ(journal()->entries.size(), 2u);
  ASSERT_TRUE(fsops::undo(*bridge, "task-1"));
  EXPECT_EQ(read_file(in("doc.txt")), "old");
  EXPECT_FALSE(fs::exists(in("first.txt")));
  // A store of the app data folder.
  {
    FolderSyncFailure failing(bridge->app_data_dir());
    EXPECT_FALSE(store::write_atomic(bridge->app_data_dir() + "/x.json", "{}"));
  }
}

namespace {
// What was in the target folder and in the records while the content was being flushed.
std::string g_folder;
std::string g_records;
std::vector<std::string> g_seen_temporaries;
std::vector<std::string> g_seen_records;
int watch_flush(fsops::WriteStep step) {
  if (step != fsops::WriteStep::sync) return 0;
  g_seen_temporaries.clear();
  g_seen_records.clear();
  for (const auto& e : fs::directory_iterator(g_folder)) {
    if (e.path().filename().string().starts_with(".talvenmir-")) g_seen_temporaries.push_back(e.path().filename());
  }
  if (fs::exists(g_records)) {
    for (const auto& e : fs::directory_iterator(g_records)) g_seen_records.push_back(read_file(e.path()));
  }
  return 0;
}
int watch_flush_without_unnamed_files(fsops::WriteStep step) {
  if (step == fsops::WriteStep::unnamed) return EOPNOTSUPP;
  return watch_flush(step);
}
}  // namespace

TEST_F(Faults, TheContentHasNoNameUntilItIsComplete) {
  g_folder = proj.path;
  g_records = fsops::temporaries_dir_of(bridge->undo_root);
  write_file(in("doc.txt"), "old");
  fsops::set_write_fault(watch_flush);
  ASSERT_TRUE(write("doc.txt", "new"));
  ASSERT_TRUE(write("fresh.txt", "new"));
  EXPECT_TRUE(g_seen_temporaries.empty());
  EXPECT_TRUE(g_seen_records.empty());
  EXPECT_EQ(read_file(in("doc.txt")), "new");
  EXPECT_EQ(read_file(in("fresh.txt")), "new");
  EXPECT_TRUE(temporaries(proj.path).empty());
}

TEST_F(Faults, WithoutUnnamedFilesTheTemporaryIsRecordedFirst) {
  g_folder = proj.path;
  g_records = fsops::temporaries_dir_of(bridge->undo_root);
  write_file(in("doc.txt"), "old");
  fsops::set_write_fault(watch_flush_without_unnamed_files);
  ASSERT_TRUE(write("doc.txt", "new"));
  ASSERT_EQ(g_seen_temporaries.size(), 1u);
  ASSERT_EQ(g_seen_records.size(), 1u);
  EXPECT_EQ(g_seen_records[0], proj.path + "\n" + g_seen_temporaries[0]);
  EXPECT_EQ(read_file(in("doc.txt")), "new");
  // Done: neither the file nor its record is left.
  EXPECT_TRUE(temporaries(proj.path).empty());
  EXPECT_TRUE(fs::is_empty(g_records));
  ASSERT_TRUE(fsops::undo(*bridge, "task-1"));
  EXPECT_EQ(read_file(in("doc.txt")), "old");
  EXPECT_TRUE(temporaries(proj.path).empty());
  EXPECT_TRUE(fs::is_empty(g_records));
}

TEST_F(Faults, RecordedLeftoversAreRemovedAtLaunch) {
  const std::string records = fsops::temporaries_dir_of(bridge->undo_root);
  fs::create_directories(records);
  fs::create_directories(in("sub"));
  fs::create_directories(tmp / "outside");
  fs::create_symlink(tmp / "outside", in("link"));
  write_file(in("sub/.talvenmir-0123456789ab.tmp"), "torn");     // a crash's leftover
  write_file(tmp / "outside/.talvenmir-0123456789ab.tmp", "x");  // reached only through a link
  write_file(in("sub/keep.txt"), "keep");                        // not a temporary name
  fs::create_directories(in("sub/.talvenmir-dir.tmp"));          // not a file
  write_file(records + "/a", in("sub") + "\n.talvenmir-0123456789ab.tmp");
  write_file(records + "/b", in("link") + "\n.talvenmir-0123456789ab.tmp");
  write_file(records + "/c", in("sub") + "\nkeep.txt");
  write_file(records + "/d", in("sub") + "\n.talvenmir-dir.tmp");
  write_file(records + "/e", in("gone") + "\n.talvenmir-0123456789ab.tmp");
  write_file(records + "/f", "torn");

  fsops::remove_leftover_temporaries(bridge->undo_root);
  EXPECT_FALSE(fs::exists(in("sub/.talvenmir-0123456789ab.tmp")));
  EXPECT_TRUE(fs::exists(tmp / "outside/.talvenmir-0123456789ab.tmp"));
  EXPECT_EQ(read_file(in("sub/keep.txt")), "keep");
  EXPECT_TRUE(fs::is_directory(in("sub/.talvenmir-dir.tmp")));
  EXPECT_TRUE(fs::is_empty(records));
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
