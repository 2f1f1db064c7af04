// Undo of a task's changes and the summary of its journal, on the bodies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "support/write_fixture.h"

using confine::AccessRight;
using confine::Bridge;
using confine::GrantMap;

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

std::atomic<int> g_journal_errno{0};
int fail_journal(fsops::WriteStep step) { return step == fsops::WriteStep::journal ? g_journal_errno.load() : 0; }

class Undo : public WriteFixture {
 protected:
  void TearDown() override { fsops::set_write_fault(nullptr); }

  fsops::UndoReport undo(const std::string& task = "task-1") {
    auto r = fsops::undo(*bridge, task);
    if (!r) throw std::runtime_error("undo failed: " + std::string(r.error().code) + " " + r.error().message);
    return *r;
  }
  void must(const Result<void>& r) {
    if (!r) throw std::runtime_error(std::string(r.error().code) + " " + r.error().message);
  }
  void must(const Result<fsops::WriteResult>& r) {
    if (!r) throw std::runtime_error(std::string(r.error().code) + " " + r.error().message);
  }
  std::string trash_dir() const { return tmp / "Trash"; }
  std::string journal_text(const std::string& task = "task-1") const {
    return read_file(bridge->undo_root + "/" + task + "/journal.json");
  }
  static std::vector<fsops::UndoLeftover> left(std::initializer_list<std::pair<const char*, const char*>> l) {
    std::vector<fsops::UndoLeftover> out;
    for (auto [p, r] : l) out.push_back({p, r});
    return out;
  }
  static bool there(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
};

void expect_counts(const fsops::UndoReport& r, std::uint32_t restored, std::uint32_t removed_files,
                   std::uint32_t removed_folders) {
  EXPECT_EQ(r.restored, restored);
  EXPECT_EQ(r.removed_files, removed_files);
  EXPECT_EQ(r.removed_folders, removed_folders);
}

}  // namespace

TEST_F(Undo, NothingToUndoIsAnEmptyReportAndWritesNothing) {
  // No journal at all.
  auto none = undo();
  expect_counts(none, 0, 0, 0);
  EXPECT_TRUE(none.left.empty());
  EXPECT_FALSE(fs::exists(bridge->undo_root + "/task-1"));

  // A journal without entries, and one already undone, stay byte for byte as they are.
  for (
      const std::string& text :
      {R"({"task_id":"task-1","grant_id":")" + kProj +
           R"(","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":5})",
       R"({"task_id":"task-1","grant_id":")" + kProj +
           R"(","entries":[{"kind":"create","path":"gone.txt","created_dirs":[],"after":{"size":1,"mtime_ns":1,"ino":1}}],"snapshot_bytes":0,"undone":true,"updated_ms":5})"}) {
    fs::create_directories(bridge->undo_root + "/task-1");
    write_file(bridge->undo_root + "/task-1/journal.json", text);
    auto r = undo();
    expect_counts(r, 0, 0, 0);
    EXPECT_TRUE(r.left.empty());
    EXPECT_EQ(journal_text(), text);
  }
}

TEST_F(Undo, EverythingBackNewestFirst) {
  write_file(in("notes.txt"), "old notes");
  write_file(in("move-me.txt"), "moving");
  fs::create_directories(in("bin"));
  write_file(in("bin/trash-me.txt"), "trash me");
  const auto notes_before = *fsops::sig_of(in("notes.txt"));

  must(write("a/b/new.txt", "new"));
  must(write("notes.txt", "new notes"));
  must(fsops::move_file(*bridge, kProj, "task-1", "move-me.txt", "moved/here.txt", std::nullopt));
  must(fsops::trash(*bridge, kProj, "task-1", "bin/trash-me.txt"));
  ASSERT_TRUE(there(trash_dir() + "/info/trash-me.txt.trashinfo"));

  auto r = undo();
  EXPECT_TRUE(r.left.empty());
  // notes, the move and the trash restored; new.txt removed; a, a/b and moved taken back.
  expect_counts(r, 3, 1, 3);
  EXPECT_EQ(read_file(in("notes.txt")), "old notes");
  const auto notes_after = *fsops::sig_of(in("notes.txt"));
  EXPECT_EQ(notes_after.mtime_ns, notes_before.mtime_ns) << "the old modification time comes back too";
  EXPECT_EQ(read_file(in("move-me.txt")), "moving");
  EXPECT_EQ(read_file(in("bin/trash-me.txt")), "trash me");
  for (auto gone : {"a", "moved", "moved/here.txt"}) EXPECT_FALSE(there(in(gone))) << gone;
  // The created file is in the Trash, not deleted; the restored one left no entry behind.
  EXPECT_EQ(read_file(trash_dir() + "/files/new.txt"), "new");
  EXPECT_FALSE(there(trash_dir() + "/files/trash-me.txt"));
  EXPECT_FALSE(there(trash_dir() + "/info/trash-me.txt.trashinfo"));
  EXPECT_TRUE(journal()->undone);

  // Undone once: a second undo has nothing to do.
  auto again = undo();
  expect_counts(again, 0, 0, 0);
  EXPECT_TRUE(again.left.empty());
}

TEST_F(Undo, AFileCreatedAndEditedTwiceGoesInOneUndo) {
  must(write("plan.txt", "v1"));
  must(fsops::edit_text(*bridge, kProj, "task-1", "plan.txt", "v1", "v22"));
  must(write("plan.txt", "v333"));
  auto r = undo();
  EXPECT_TRUE(r.left.empty()) << r.left.front().reason;
  expect_counts(r, 2, 1, 0);
  EXPECT_FALSE(there(in("plan.txt")));
  EXPECT_EQ(read_file(trash_dir() + "/files/plan.txt"), "v1");
}

TEST_F(Undo, AnOutsideEditBetweenTwoChangesIsStillSeen) {
  must(write("plan.txt", "v1"));
  // Someone else edits the file between the task's changes; the task then edits it again.
  write_file(in("plan.txt"), "v1 by hand");
  must(fsops::edit_text(*bridge, kProj, "task-1", "plan.txt", "by hand", "by task"));
  auto r = undo();
  // The task's edit is undone back to the hand-made content, which the creation does not own.
  expect_counts(r, 1, 0, 0);
  EXPECT_EQ(r.left, left({{"plan.txt", "changed"}}));
  EXPECT_EQ(read_file(in("plan.txt")), "v1 by hand");
  EXPECT_FALSE(journal()->undone);
}

// Each reason a change is left, from a fixture that causes it.
TEST_F(Undo, LeftoverReasons) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // makes one change of task-1 and then disturbs it
    const char* path;
    const char* reason;
    std::function<void()> check;  // what must still be as it was
  };
  const std::string big(fsops::kSnapshotFileLimit + 1, 'b');
  // r.txt replaced; the path of the copy its entry names.
  auto replaced = [&] {
    write_file(in("r.txt"), "old");
    must(write("r.txt", "new"));
    auto j = journal();
    return *fsops::snapshot_path(bridge->undo_root, "task-1",
                                 *std::get<fsops::entry::Replace>(j->entries.back()).snapshot);
  };
  std::vector<Case> cases = {
      {"created then deleted",
       [&] {
         must(write("c.txt", "c"));
         fs::remove(in("c.txt"));
       },
       "c.txt", "missing", [] {}},
      {"created then changed",
       [&] {
         must(write("c.txt", "c"));
         write_file(in("c.txt"), "changed by the user");
       },
       "c.txt", "changed", [&] { EXPECT_EQ(read_file(in("c.txt")), "changed by the user"); }},
      {"created then a folder",
       [&] {
         must(write("c.txt", "c"));
         fs::remove(in("c.txt"));
         fs::create_directory(in("c.txt"));
       },
       "c.txt", "missing", [&] { EXPECT_TRUE(fs::is_directory(in("c.txt"))); }},
      {"created, then a link to it in its place",
       [&] {
         must(write("c.txt", "c"));
         fs::rename(in("c.txt"), in("real.txt"));
         fs::create_symlink("real.txt", in("c.txt"));
       },
       "c.txt", "changed",
       [&] {
         EXPECT_TRUE(fs::is_symlink(in("c.txt")));
         EXPECT_EQ(read_file(in("real.txt")), "c");
       }},
      {"replaced, too large to keep",
       [&] {
         write_file(in("big.bin"), big);
         must(write("big.bin", "small"));
       },
       "big.bin", "no_copy", [&] { EXPECT_EQ(read_file(in("big.bin")), "small"); }},
      {"replaced, its copy deleted", [&] { fs::remove(replaced()); }, "r.txt", "no_copy",
       [&] { EXPECT_EQ(read_file(in("r.txt")), "new"); }},
      {"replaced, its copy written to since", [&] { std::ofstream(replaced(), std::ios::app) << " and more"; }, "r.txt",
       "no_copy", [&] { EXPECT_EQ(read_file(in("r.txt")), "new"); }},
      {"replaced, its copy a folder",
       [&] {
         const std::string p = replaced();
         fs::remove(p);
         fs::create_directory(p);
       },
       "r.txt", "no_copy", [&] { EXPECT_EQ(read_file(in("r.txt")), "new"); }},
      {"moved, its old place taken",
       [&] {
         write_file(in("m.txt"), "moved");
         must(fsops::move_file(*bridge, kProj, "task-1", "m.txt", "n.txt", std::nullopt));
         write_file(in("m.txt"), "a new file");
       },
       "n.txt", "changed",
       [&] {
         EXPECT_EQ(read_file(in("m.txt")), "a new file");
         EXPECT_EQ(read_file(in("n.txt")), "moved");
       }},
      {"moved, its old place taken by a dangling link",
       [&] {
         write_file(in("m.txt"), "moved");
         must(fsops::move_file(*bridge, kProj, "task-1", "m.txt", "n.txt", std::nullopt));
         fs::create_symlink("nowhere", in("m.txt"));
       },
       // The old place cannot even be resolved; nothing is overwritten either way.
       "n.txt", "error",
       [&] {
         EXPECT_EQ(read_file(in("n.txt")), "moved");
         EXPECT_TRUE(fs::is_symlink(in("m.txt")));
       }},
      {"moved, then gone",
       [&] {
         write_file(in("m.txt"), "moved");
         must(fsops::move_file(*bridge, kProj, "task-1", "m.txt", "n.txt", std::nullopt));
         fs::remove(in("n.txt"));
       },
       "n.txt", "missing", [] {}},
      {"moved, then changed",
       [&] {
         write_file(in("m.txt"), "moved");
         must(fsops::move_file(*bridge, kProj, "task-1", "m.txt", "n.txt", std::nullopt));
         write_file(in("n.txt"), "moved and edited");
       },
       "n.txt", "changed", [&] { EXPECT_FALSE(there(in("m.txt"))); }},
      {"trashed, then deleted from the Trash",
       [&] {
         write_file(in("t.txt"), "t");
         must(fsops::trash(*bridge, kProj, "task-1", "t.txt"));
         fs::remove(trash_dir() + "/files/t.txt");
       },
       "t.txt", "missing", [] {}},
      {"trashed, its old place taken",
       [&] {
         write_file(in("t.txt"), "t");
         must(fsops::trash(*bridge, kProj, "task-1", "t.txt"));
         write_file(in("t.txt"), "another");
       },
       "t.txt", "changed",
       [&] {
         EXPECT_EQ(read_file(in("t.txt")), "another");
         EXPECT_EQ(read_file(trash_dir() + "/files/t.txt"), "t");
         EXPECT_TRUE(there(trash_dir() + "/info/t.txt.trashinfo"));
       }},
      {"the folder is no longer granted",
       [&] {
         must(write("c.txt", "c"));
         must(confine::forget_grant(*bridge, kProj));
       },
       "c.txt", "error", [&] { EXPECT_EQ(read_file(in("c.txt")), "c"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(proj.path);
    fs::create_directories(proj.path);
    fs::remove_all(tmp / "data/undo");
    fs::remove_all(trash_dir());
    bridge = std::make_shared<Bridge>(tmp / "data/grants.json",
                                      GrantMap{{kProj, grant_of(tmp / "proj")}, {kOther, grant_of(tmp / "other")}},
                                      tmp / "data/undo", fsops::journal_folder);
    proj = *confine::resolve_grant(*bridge, kProj);
    c.arrange();
    const std::string before = journal_text();
    auto r = undo();
    EXPECT_EQ(r.left, left({{c.path, c.reason}}));
    expect_counts(r, 0, 0, 0);
    c.check();
    // Something was left: the journal stays exactly as it was, not undone.
    EXPECT_EQ(journal_text(), before);
    // And the next undo finds the same.
    EXPECT_EQ(undo().left, left({{c.path, c.reason}}));
  }
}

TEST_F(Undo, LeftoversAreLabelledAndTheRestIsStillUndone) {
  bind("task-1", {{kProj, "Proj", AccessRight::edit}, {kOther, "Other", AccessRight::read_only}});
  must(write("keep.txt", "k"));
  must(write("sub/undo-me.txt", "u"));
  write_file(in("keep.txt"), "the user's now");
  // An entry of the read-only folder (as an older program might have recorded): the right is
  // checked for every entry, and the others are still undone.
  auto j = *journal();
  j.entries.push_back(fsops::entry::Create{kOther, "elsewhere.txt", {}, fsops::Sig{1, 1, 1}});
  ASSERT_TRUE(fsops::write_journal(bridge->undo_root, j));

  auto r = undo();
  EXPECT_EQ(r.left, left({{"Other/elsewhere.txt", "error"}, {"Proj/keep.txt", "changed"}}));
  expect_counts(r, 0, 1, 1);
  EXPECT_FALSE(there(in("sub")));
  EXPECT_EQ(read_file(in("keep.txt")), "the user's now");
  EXPECT_FALSE(journal()->undone);
}

TEST_F(Undo, WithoutRootsPathsAreShownAsStored) {
  must(write("x.txt", "x"));
  write_file(in("x.txt"), "xy");
  EXPECT_EQ(undo().left, left({{"x.txt", "changed"}}));
}

TEST_F(Undo, EntriesWithoutAFolderUseTheJournals) {
  must(write("x.txt", "x"));
  auto j = *journal();
  std::get<fsops::entry::Create>(j.entries[0]).grant_id.clear();
  ASSERT_TRUE(fsops::write_journal(bridge->undo_root, j));
  auto r = undo();
  EXPECT_TRUE(r.left.empty());
  expect_counts(r, 0, 1, 0);
}

TEST_F(Undo, AMovedFileGoesBackAndItsNewFolderGoes) {
  write_file(in("a.txt"), "a");
  must(fsops::move_file(*bridge, kProj, "task-1", "a.txt", "new/a.txt", std::nullopt));
  auto r = undo();
  expect_counts(r, 1, 0, 1);
  EXPECT_EQ(read_file(in("a.txt")), "a");
  EXPECT_FALSE(there(in("new")));
}

TEST_F(Undo, AMovedFileWhoseOldFolderIsGoneComesBackIntoANewOne) {
  fs::create_directories(in("old"));
  write_file(in("old/a.txt"), "a");
  must(fsops::move_file(*bridge, kProj, "task-1", "old/a.txt", "a.txt", std::nullopt));
  fs::remove(in("old"));
  auto r = undo();
  // The folder made to put the file back is not empty, so it stays.
  expect_counts(r, 1, 0, 0);
  EXPECT_EQ(read_file(in("old/a.txt")), "a");
}

TEST_F(Undo, ATrashedFileWhoseFolderIsGoneComesBackIntoANewOne) {
  fs::create_directories(in("d/e"));
  write_file(in("d/e/t.txt"), "t");
  must(fsops::trash(*bridge, kProj, "task-1", "d/e/t.txt"));
  fs::remove_all(in("d"));
  auto r = undo();
  EXPECT_TRUE(r.left.empty());
  expect_counts(r, 1, 0, 0);
  EXPECT_EQ(read_file(in("d/e/t.txt")), "t");
  EXPECT_FALSE(there(trash_dir() + "/info/t.txt.trashinfo"));
}

TEST_F(Undo, AJournalThatCannotBeMarkedUndoneIsTheAnswer) {
  must(write("x.txt", "x"));
  g_journal_errno = EIO;
  fsops::set_write_fault(fail_journal);
  auto r = fsops::undo(*bridge, "task-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError("io", "The journal could not be written."));
  // The file is as undo left it: in the Trash.
  EXPECT_FALSE(there(in("x.txt")));
  fsops::set_write_fault(nullptr);
  EXPECT_FALSE(journal()->undone);
}

TEST_F(Undo, WholeAnswerFailures) {
  auto bad = fsops::undo(*bridge, "not a task");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), BridgeError("bad_task", "That is not a task id."));
  EXPECT_EQ(fsops::undo(*bridge, std::string("task\0x", 6)).error().code, std::string_view("bad_task"));

  fs::create_directories(bridge->undo_root + "/task-1");
  write_file(bridge->undo_root + "/task-1/journal.json", "{");
  EXPECT_EQ(fsops::undo(*bridge, "task-1").error(), BridgeError("io", "The journal could not be read."));

  must(write("x.txt", "x", "task-2"));
  fs::create_directories(tmp / "data/tasks/task-2");
  write_file(tmp / "data/tasks/task-2/roots.json", "[]");
  EXPECT_EQ(fsops::undo(*bridge, "task-2").error(),
            BridgeError("invalid", "The folders for this chat could not be read."));
  EXPECT_TRUE(there(in("x.txt"))) << "nothing is touched before the roots are read";
}

// ---- the journal summary ---------------------------------------------------------------------------

class Summary : public Undo {
 protected:
  std::optional<fsops::JournalSummary> summary(const std::string& task = "task-1") {
    auto s = fsops::journal(*bridge, task);
    if (!s) throw std::runtime_error("journal failed: " + s.error().message);
    return *s;
  }
};

TEST_F(Summary, ListsEveryChangeWithItsRootsLabel) {
  bind("task-1", {{kProj, "Docs", AccessRight::edit}, {kOther, "Other", AccessRight::edit}});
  write_file(in("old.txt"), "old");
  write_file(in("m.txt"), "m");
  write_file(in("t.txt"), "t");
  write_file(in("huge.bin"), std::string(fsops::kSnapshotFileLimit + 1, 'h'));
  must(write("a/b/one.txt", "1"));
  must(write("a/b/two.txt", "2"));
  must(write("old.txt", "new"));
  must(write("huge.bin", "small"));
  must(write("in-other.txt", "o", "task-1", kOther));
  must(fsops::move_file(*bridge, kProj, "task-1", "m.txt", "a/c/m.txt", std::nullopt));
  must(fsops::trash(*bridge, kProj, "task-1", "t.txt"));

  auto s = summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->created_files, (std::vector<std::string>{"Docs/a/b/one.txt", "Docs/a/b/two.txt", "Other/in-other.txt"}));
  EXPECT_EQ(s->replaced_files, (std::vector<std::string>{"Docs/old.txt", "Docs/huge.bin"}));
  EXPECT_EQ(s->moved_files, (std::vector<fsops::MovedFile>{{"Docs/m.txt", "Docs/a/c/m.txt"}}));
  EXPECT_EQ(s->created_folders, (std::vector<std::string>{"Docs/a", "Docs/a/b", "Docs/a/c"}));
  EXPECT_EQ(s->trashed_files, (std::vector<std::string>{"Docs/t.txt"}));
  EXPECT_EQ(s->without_copy, (std::vector<std::string>{"Docs/huge.bin"}));
  EXPECT_FALSE(s->undone);
  EXPECT_EQ(s->snapshot_bytes, 3u);
}

TEST_F(Summary, AnUndoneJournalIsListedLikeAnyOther) {
  write_file(in("old.txt"), "old");
  must(write("old.txt", "new"));
  must(write("d/new.txt", "n"));
  EXPECT_TRUE(undo().left.empty());
  auto s = summary();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->undone);
  EXPECT_EQ(s->created_files, std::vector<std::string>{"d/new.txt"});
  EXPECT_EQ(s->replaced_files, std::vector<std::string>{"old.txt"});
  EXPECT_EQ(s->created_folders, std::vector<std::string>{"d"});
  EXPECT_TRUE(s->without_copy.empty());
}

TEST_F(Summary, RepeatedFoldersOnceAtTheirFirstPlace) {
  // Folders created again by a later change (after the first ones were removed) are listed once.
  must(write("x/y/1.txt", "1"));
  fs::remove_all(in("x"));
  must(write("z/2.txt", "2"));
  must(write("x/y/3.txt", "3"));
  auto s = summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->created_folders, (std::vector<std::string>{"x", "x/y", "z"}));
}

TEST_F(Summary, NothingToSummarise) {
  EXPECT_FALSE(summary());
  fs::create_directories(bridge->undo_root + "/task-1");
  write_file(bridge->undo_root + "/task-1/journal.json",
             R"({"task_id":"task-1","grant_id":"g","entries":[],"snapshot_bytes":7,"undone":false,"updated_ms":5})");
  EXPECT_FALSE(summary());
  EXPECT_EQ(fsops::journal(*bridge, "a/b").error(), BridgeError("bad_task", "That is not a task id."));
  write_file(bridge->undo_root + "/task-1/journal.json", "[]");
  EXPECT_EQ(fsops::journal(*bridge, "task-1").error(), BridgeError("io", "The journal could not be read."));

  must(write("x.txt", "x", "task-2"));
  fs::create_directories(tmp / "data/tasks/task-2");
  write_file(tmp / "data/tasks/task-2/roots.json", "{");
  EXPECT_EQ(fsops::journal(*bridge, "task-2").error(),
            BridgeError("invalid", "The folders for this chat could not be read."));
}

// A change is recorded just before it is made: after a crash between the two, the journal names
// changes whose files are still as they were. Undo passes over them without a leftover.
TEST_F(Undo, ChangesRecordedButNeverMadeArePassedOver) {
  write_file(in("doc.txt"), "old");
  write_file(in("m.txt"), "m");
  write_file(in("t.txt"), "t");
  const auto old_sig = *fsops::sig_of(in("doc.txt"));
  must(write("doc.txt", "new, longer"));
  must(fsops::move_file(*bridge, kProj, "task-1", "m.txt", "sub/m2.txt", std::nullopt));
  must(fsops::trash(*bridge, kProj, "task-1", "t.txt"));

  // Each file as if its change had never happened: the same old content, time and inode.
  auto j = journal();
  ASSERT_EQ(j->entries.size(), 3u);
  const auto& replace = std::get<fsops::entry::Replace>(j->entries[0]);
  const std::string copy = *fsops::snapshot_path(bridge->undo_root, "task-1", *replace.snapshot);
  fs::remove(in("doc.txt"));
  fs::copy_file(copy, in("doc.txt"));
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(old_sig.mtime_ns / 1'000'000'000), static_cast<long>(old_sig.mtime_ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in("doc.txt").c_str(), times, 0), 0);
  fs::rename(in("sub/m2.txt"), in("m.txt"));
  const std::string trashed = std::get<fsops::entry::Trash>(j->entries[2]).trashed;
  fs::rename(trashed, in("t.txt"));

  auto r = undo();
  EXPECT_TRUE(r.left.empty());
  expect_counts(r, 0, 0, 1);  // the folder the move made is taken back
  EXPECT_EQ(read_file(in("doc.txt")), "old");
  EXPECT_EQ(read_file(in("m.txt")), "m");
  EXPECT_EQ(read_file(in("t.txt")), "t");
  EXPECT_FALSE(fs::exists(in("sub")));
  EXPECT_TRUE(journal()->undone);
}

// A file changed by someone else still is a leftover, not a change that was never made.
TEST_F(Undo, AChangedFileIsNotTakenForOneNeverChanged) {
  write_file(in("doc.txt"), "old");
  must(write("doc.txt", "new"));
  write_file(in("doc.txt"), "other");
  EXPECT_EQ(undo().left, left({{"doc.txt", "changed"}}));
  EXPECT_EQ(read_file(in("doc.txt")), "other");
}

// New files go to the Trash together, yet every step and every leftover keeps the journal's
// reverse order.
TEST_F(Undo, ManyNewFilesGoTogetherInTheJournalsOrder) {
  must(write("r.txt", "one"));
  for (const auto& n : {"n1.txt", "n2.txt"}) must(write(n, n));
  must(write("r.txt", "two"));
  for (const auto& n : {"n3.txt", "n4.txt", "d/n5.txt"}) must(write(n, n));
  write_file(in("n2.txt"), "the user's now");
  write_file(in("n4.txt"), "the user's too");

  auto r = undo();
  EXPECT_EQ(r.left, left({{"n4.txt", "changed"}, {"n2.txt", "changed"}}));
  expect_counts(r, 1, 4, 1);
  for (const auto& n : {"r.txt", "n1.txt", "n3.txt", "d"}) EXPECT_FALSE(there(in(n))) << n;
  EXPECT_EQ(read_file(in("n2.txt")), "the user's now");
  EXPECT_EQ(read_file(in("n4.txt")), "the user's too");
  // r.txt was given back its first content before its creation was undone.
  std::set<std::string> trashed;
  for (const auto& e : fs::directory_iterator(trash_dir() + "/files")) trashed.insert(read_file(e.path()));
  EXPECT_EQ(trashed, (std::set<std::string>{"one", "n1.txt", "n3.txt", "d/n5.txt"}));
  EXPECT_FALSE(journal()->undone);
}

// A crash before the rename can leave the entry on the disk with its snapshot cut short or gone,
// and the file still the old one. Undo passes over such a change and never gives back a copy
// that is not whole, even when the new content had the old file's size and time.
TEST_F(Undo, AChangeStoppedBeforeItsRenameIsPassedOverWhateverItsSnapshot) {
  enum class Kept { copied, linked };
  struct Case {
    const char* name;
    Kept kept;
    std::function<void(const std::string& copy)> damage;
    bool after_like_before;  // the new content had the old file's size and time
    std::vector<fsops::UndoLeftover> left;
  } cases[] = {
      {"copy cut short", Kept::copied, [](const std::string& c) { fs::resize_file(c, 2); }, false, {}},
      {"copy gone", Kept::copied, [](const std::string& c) { fs::remove(c); }, false, {}},
      {"linked", Kept::linked, [](const std::string&) {}, false, {}},
      {"linked, the new content like the old", Kept::linked, [](const std::string&) {}, true, {}},
      {"copy cut short, the new content like the old", Kept::copied,
       [](const std::string& c) { fs::resize_file(c, 2); }, true, left({{"doc.txt", "no_copy"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(proj.path)) fs::remove_all(entry.path());
    fs::remove_all(tmp / "data/undo");
    write_file(in("doc.txt"), "old content");
    // A second name makes the snapshot a copy; it also lets the old file be put back below.
    fs::create_hard_link(in("doc.txt"), in("old-name.txt"));
    if (c.kept == Kept::linked) fs::remove(in("old-name.txt"));
    must(write("doc.txt", "new content"));

    auto j = *journal();
    auto& e = std::get<fsops::entry::Replace>(j.entries.back());
    ASSERT_TRUE(e.snapshot && e.before);
    const std::string copy = *fsops::snapshot_path(bridge->undo_root, "task-1", *e.snapshot);
    // The old file back at its place, as before the rename.
    fs::remove(in("doc.txt"));
    fs::create_hard_link(c.kept == Kept::linked ? copy : in("old-name.txt"), in("doc.txt"));
    c.damage(copy);
    if (c.after_like_before) {
      e.after.size = e.before->size;
      e.after.mtime_ns = e.before->mtime_ns;
      must(fsops::write_journal(bridge->undo_root, j));
    }

    auto r = undo();
    EXPECT_EQ(r.left, c.left);
    expect_counts(r, 0, 0, 0);
    EXPECT_EQ(read_file(in("doc.txt")), "old content");
    EXPECT_EQ(journal()->undone, c.left.empty());
  }
}
