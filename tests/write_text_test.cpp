// Writing files with undo: what is written, what is recorded, and what is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <stdexcept>

#include "support/write_fixture.h"
#include "util/sys.h"

using confine::AccessRight;
using confine::BoundRoot;

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class Write : public WriteFixture {
 protected:
  // The edit right of the fixture's task in its folder, as a change asks it.
  confine::TaskRight edit_right() { return *fsops::check_task_grant(bridge->undo_root, "task-1", kProj); }
};

fsops::Sig sig_at(const std::string& path) { return *fsops::sig_of(path); }
fsops::Sig sig_from(const struct stat& st) { return *fsops::sig_from_stat(st); }

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(Write, NewFileWithItsFolders) {
  auto r = write("a/b/c.txt", "hello");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (fsops::WriteResult{false, 5}));
  EXPECT_EQ(read_file(in("a/b/c.txt")), "hello");

  auto j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->task_id, "task-1");
  EXPECT_EQ(j->grant_id, kProj);
  EXPECT_FALSE(j->undone);
  ASSERT_EQ(j->entries.size(), 1u);
  EXPECT_EQ(j->entries[0],
            fsops::Entry(fsops::entry::Create{kProj, "a/b/c.txt", {"a", "a/b"}, sig_at(in("a/b/c.txt"))}));
  EXPECT_TRUE(temporaries(proj.path).empty());

  // A new file gets what any new file of this process gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(in("a/b/c.txt")), 0666 & ~mask);
}

TEST_F(Write, ReplaceKeepsTheOldContent) {
  write_file(in("notes.md"), "old");
  auto r = write("notes.md", "new content");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (fsops::WriteResult{true, 11}));
  EXPECT_EQ(read_file(in("notes.md")), "new content");

  auto j = journal();
  ASSERT_EQ(j->entries.size(), 1u);
  const auto& e = std::get<fsops::entry::Replace>(j->entries[0]);
  EXPECT_EQ(e.path, "notes.md");
  EXPECT_TRUE(e.created_dirs.empty());
  ASSERT_TRUE(e.snapshot);
  EXPECT_EQ(e.after, sig_at(in("notes.md")));
  EXPECT_EQ(read_file(*fsops::snapshot_path(bridge->undo_root, "task-1", *e.snapshot)), "old");
  EXPECT_EQ(j->snapshot_bytes, 3u);

  // A second write appends, and clears an earlier undo.
  auto stored = *j;
  stored.undone = true;
  ASSERT_TRUE(fsops::write_journal(bridge->undo_root, stored));
  ASSERT_TRUE(write("notes.md", ""));
  j = journal();
  EXPECT_EQ(j->entries.size(), 2u);
  EXPECT_FALSE(j->undone);
  EXPECT_EQ(j->snapshot_bytes, 3u + 11u);
  EXPECT_EQ(read_file(in("notes.md")), "");
}

TEST_F(Write, FilesTooLargeToKeep) {
  const std::string big(fsops::kSnapshotFileLimit + 1, 'b');
  write_file(in("big.bin"), big);
  // Without KeepOld::Required the write goes on and records that no copy was kept.
  ASSERT_TRUE(write("big.bin", "small"));
  const auto e = std::get<fsops::entry::Replace>(journal()->entries.at(0));
  EXPECT_EQ(e.snapshot, std::nullopt);

  // With it, nothing changes.
  write_file(in("big2.bin"), big);
  auto r = fsops::save_text_with_undo(bridge->undo_root, proj, edit_right(), "big2.bin", "x", fsops::KeepOld::Required);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            BridgeError("undo_unavailable", "This file cannot be kept for Undo. Copy to a new file name instead."));
  EXPECT_EQ(fs::file_size(in("big2.bin")), big.size());
  EXPECT_EQ(journal()->entries.size(), 1u);

  // Exactly 10 MiB is kept.
  write_file(in("ten.bin"), std::string(fsops::kSnapshotFileLimit, 't'));
  ASSERT_TRUE(
      fsops::save_text_with_undo(bridge->undo_root, proj, edit_right(), "ten.bin", "x", fsops::KeepOld::Required));
  EXPECT_TRUE(std::get<fsops::entry::Replace>(journal()->entries.at(1)).snapshot);
}

TEST_F(Write, TargetsThatAreNotFiles) {
  fs::create_directories(in("docs"));
  ASSERT_EQ(::mkfifo(in("pipe").c_str(), 0600), 0);
  fs::create_directories(in("sub"));
  ASSERT_EQ(::mkfifo(in("sub/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    BridgeError error;
  } cases[] = {
      {"docs", {"is_folder", "docs is a folder, so a file cannot be written there."}},
      {"docs/", {"is_folder", "docs is a folder, so a file cannot be written there."}},
      {"pipe", {"not_regular", "pipe is not a regular file."}},
      {"sub/fifo", {"not_regular", "sub/fifo is not a regular file."}},
      {".", {"refused", "The path is empty."}},
      {"../outside/x", {"refused", "The path may not leave the chosen folder (no \"..\")."}},
      {".ssh/config", {"sensitive", "Talvenmir skips this file to protect passwords and keys."}},
  };
  for (const auto& c : cases) {
    auto r = write(c.path, "x");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  EXPECT_FALSE(journal());
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

TEST_F(Write, ThroughALinkToAnotherFolderOfTheGrant) {
  // docs/current.txt -> ../archive/v2.txt: the folder holding the link is the one checked.
  fs::create_directories(in("docs"));
  fs::create_directories(in("archive"));
  write_file(in("archive/v2.txt"), "version 2");
  fs::create_symlink("../archive/v2.txt", in("docs/current.txt"));
  auto r = write("docs/current.txt", "version 3");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->replaced);
  EXPECT_TRUE(fs::is_symlink(in("docs/current.txt")));
  EXPECT_EQ(read_file(in("archive/v2.txt")), "version 3");
  const auto e = std::get<fsops::entry::Replace>(journal()->entries.at(0));
  EXPECT_EQ(e.path, "docs/current.txt");
  EXPECT_EQ(e.after, sig_at(in("archive/v2.txt")));
  EXPECT_TRUE(temporaries(proj.path).empty());

  // A link that leaves the folder is refused and nothing is written there.
  write_file(tmp / "outside/target.txt", "outside");
  fs::create_symlink(tmp / "outside/target.txt", in("docs/away.txt"));
  auto away = write("docs/away.txt", "x");
  ASSERT_FALSE(away);
  EXPECT_STREQ(away.error().code, "refused");
  EXPECT_EQ(read_file(tmp / "outside/target.txt"), "outside");
}

TEST_F(Write, PermissionsCarryOverWithoutSpecialBits) {
  struct Case {
    mode_t before, after;
  } cases[] = {{0600, 0600}, {0640, 0640}, {0755, 0755}, {04755, 0755}, {02770, 0770}, {01777, 0777}};
  for (const auto& c : cases) {
    write_file(in("m.sh"), "old");
    ASSERT_EQ(::chmod(in("m.sh").c_str(), c.before), 0);
    ASSERT_TRUE(write("m.sh", "new"));
    EXPECT_EQ(mode_of(in("m.sh")), c.after) << std::oct << c.before;
  }
}

TEST_F(Write, QuarantineValues) {
  // A file without a value gets a fresh one.
  write_file(in("plain.txt"), "old");
  ASSERT_EQ(::chmod(in("plain.txt").c_str(), 0600), 0);
  ASSERT_TRUE(write("plain.txt", "new"));
  auto fresh = quarantine(in("plain.txt"));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->starts_with("0083;")) << *fresh;
  EXPECT_TRUE(fresh->ends_with(";Talvenmir;")) << *fresh;
  EXPECT_EQ(mode_of(in("plain.txt")), 0600u);
  ASSERT_TRUE(write("new.txt", "x"));
  EXPECT_TRUE(quarantine(in("new.txt")));

  struct Case {
    std::string before;
    std::optional<std::string> after;  // none: the write fails
  } cases[] = {
      {"0002;5f3a1b2c;Browser;", "0083;5f3a1b2c;Browser;"},
      {"01c3;5f3a1b2c;Browser;id", "01c3;5f3a1b2c;Browser;id"},
      {"no separator", std::nullopt},
      {";5f3a1b2c;", std::nullopt},
      {std::string("\xff;x"), std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(in("q.txt"), "old");
    ASSERT_EQ(::setxattr(in("q.txt").c_str(), fsops::kForeignContentAttr, c.before.data(), c.before.size(), 0), 0);
    auto r = write("q.txt", "new");
    if (c.after) {
      ASSERT_TRUE(r) << c.before;
      EXPECT_EQ(quarantine(in("q.txt")), c.after);
      EXPECT_EQ(read_file(in("q.txt")), "new");
    } else {
      ASSERT_FALSE(r) << c.before;
      EXPECT_EQ(r.error(), BridgeError::internal());
      EXPECT_EQ(read_file(in("q.txt")), "old");
      EXPECT_EQ(quarantine(in("q.txt")), c.before);
    }
  }
  EXPECT_TRUE(temporaries(proj.path).empty());
}

TEST(Quarantine, MergedFlags) {
  struct Case {
    std::string old;
    std::optional<std::string> merged;
  } cases[] = {
      {"0000;t;a;", "0083;t;a;"}, {"0002;5f3a1b2c;Browser;", "0083;5f3a1b2c;Browser;"},
      {"0083;x", "0083;x"},       {"01C3;x", "01C3;x"},  // all bits there: unchanged, letter case and all
      {"+1;x", "0083;x"},         {"00000000100;x", "0183;x"},
      {"ffff;x", "ffff;x"},       {"8000;", "8083;"},
      {"10000;x", std::nullopt},  {"-1;x", std::nullopt},
      {"+;x", std::nullopt},      {"0x83;x", std::nullopt},
      {"00 2;x", std::nullopt},   {"0002", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fsops::merged_quarantine(c.old), c.merged) << c.old;
  EXPECT_EQ(fsops::fresh_quarantine(0x5f3a1b2c), "0083;5f3a1b2c;Talvenmir;");
  EXPECT_EQ(fsops::fresh_quarantine(0), "0083;0;Talvenmir;");
}

TEST_F(Write, TheTaskGate) {
  bind("bound", {BoundRoot{kProj, "Proj", AccessRight::read_only}, BoundRoot{kOther, "Other", AccessRight::edit}});
  bind("only-other", {BoundRoot{kOther, "Other", AccessRight::edit}});
  struct Case {
    std::string task;
    BridgeError error;
  } cases[] = {
      {"bound", {"read_only_folder", "This folder is read only in this chat."}},
      {"only-other", {"not_in_task", "This folder isn't part of this chat."}},
      {"bad task", {"bad_task", "That is not a task id."}},
  };
  for (const auto& c : cases) {
    auto r = write("f.txt", "x", c.task);
    ASSERT_FALSE(r) << c.task;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(in("f.txt")));
  EXPECT_EQ(write("f.txt", "x", "t", "0000000000000000000000000000000a").error().code, std::string("no_grant"));
  EXPECT_TRUE(write("f.txt", "x", "bound", kOther));
}

TEST_F(Write, OneFolderPerTaskWithoutRoots) {
  ASSERT_TRUE(write("a.txt", "x", "t1", kProj));
  auto r = write("b.txt", "x", "t1", kOther);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError("wrong_folder", "This task belongs to a different folder."));
  EXPECT_EQ(fsops::journal_for(bridge->undo_root, "t1", kOther).error().code, std::string("wrong_folder"));

  // Bound to both, the task keeps one journal (of its first folder) for both.
  bind("t1", {BoundRoot{kProj, "P", AccessRight::edit}, BoundRoot{kOther, "O", AccessRight::edit}});
  ASSERT_TRUE(write("b.txt", "x", "t1", kOther));
  auto j = journal("t1");
  EXPECT_EQ(j->grant_id, kProj);
  ASSERT_EQ(j->entries.size(), 2u);
  EXPECT_EQ(fsops::entry_grant_id(j->entries[1]), kOther);
}

TEST_F(Write, MembershipIsCheckedBeforeTheJournal) {
  bind("t2", {BoundRoot{kOther, "O", AccessRight::edit}});
  fs::create_directories(bridge->undo_root + "/t2");
  testing_support::write_file(bridge->undo_root + "/t2/journal.json", "garbage");
  EXPECT_EQ(fsops::journal_for(bridge->undo_root, "t2", kProj).error().code, std::string("not_in_task"));
  EXPECT_EQ(fsops::journal_for(bridge->undo_root, "t2", kOther).error(),
            BridgeError("io", "The journal could not be read."));
  // An unreadable journal stops a write before anything is touched.
  auto r = fsops::write_text(*bridge, kOther, "t2", "x.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(tmp / "other/x.txt"));
}

TEST_F(Write, RemovingCreatedFolders) {
  fs::create_directories(in("a/b/c"));
  fs::create_directories(in("keep/x"));
  fs::create_directories(in("real"));
  fs::create_symlink("real", in("link"));
  write_file(in("a/file"), "f");
  // a/b/c and a/b go (once each), a stays (it holds a file), keep stays, link is not followed.
  EXPECT_EQ(fsops::remove_created_dirs(proj, {"a", "a/b", "a/b", "a/b/c", "keep", "link", "missing"}), 2u);
  EXPECT_FALSE(fs::exists(in("a/b")));
  EXPECT_TRUE(fs::exists(in("a/file")));
  EXPECT_TRUE(fs::exists(in("keep/x")));
  EXPECT_TRUE(fs::is_symlink(in("link")));
  EXPECT_TRUE(fs::exists(in("real")));
}

TEST_F(Write, Signatures) {
  write_file(in("s.txt"), "12345");
  struct stat st {};
  ASSERT_EQ(::lstat(in("s.txt").c_str(), &st), 0);
  auto sig = fsops::sig_of(in("s.txt"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size, 5u);
  EXPECT_EQ(sig->ino, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(sig->mtime_ns, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  EXPECT_FALSE(fsops::sig_of(proj.path));
  EXPECT_FALSE(fsops::sig_of(in("missing")));
  fs::create_symlink("s.txt", in("l"));
  EXPECT_NE(fsops::sig_of(in("l"))->ino, sig->ino);  // the link itself

  const timespec times[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in("s.txt").c_str(), times, 0), 0);
  EXPECT_FALSE(fsops::sig_of(in("s.txt")));
}

namespace {
struct stat stat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no " + path);
  return st;
}
}  // namespace

// A file with no other name, that no one holds open for writing, is kept by a second name of its
// own inode: the replace does not write its content again. Anything else is copied.
TEST_F(Write, ASoleFileIsKeptAsItIsAndAnyOtherIsCopied) {
  const std::string old(100'000, 'o');
  write_file(in("sole.txt"), old);
  write_file(in("twice.txt"), old);
  fs::create_hard_link(in("twice.txt"), in("second-name.txt"));
  write_file(in("open.txt"), old);
  sys::Fd writer(::open(in("open.txt").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);

  struct Case {
    const char* path;
    bool linked;
  } cases[] = {{"sole.txt", true}, {"twice.txt", false}, {"open.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const struct stat before = stat_of(in(c.path));
    const std::uint64_t budget = journal() ? journal()->snapshot_bytes : 0;
    ASSERT_TRUE(write(c.path, "new"));
    const auto j = journal();
    const auto& e = std::get<fsops::entry::Replace>(j->entries.back());
    ASSERT_TRUE(e.snapshot);
    const std::string copy = *fsops::snapshot_path(bridge->undo_root, "task-1", *e.snapshot);
    const struct stat kept = stat_of(copy);
    EXPECT_EQ(kept.st_ino == before.st_ino, c.linked);
    EXPECT_EQ(read_file(copy), old);
    EXPECT_EQ(kept.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(kept.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(journal()->snapshot_bytes, budget + old.size());
    ASSERT_TRUE(e.before);
    EXPECT_EQ(*e.before, sig_from(before));
    EXPECT_EQ(read_file(in(c.path)), "new");
  }
  // The file's other name still has the old content: it was never written to.
  EXPECT_EQ(read_file(in("second-name.txt")), old);
  EXPECT_EQ(stat_of(in("second-name.txt")).st_nlink, 1u);

  ASSERT_TRUE(fsops::undo(*bridge, "task-1"));
  for (const auto& c : cases) {
    EXPECT_EQ(read_file(in(c.path)), old) << c.path;
  }
}

// A snapshot made on request is always a copy: the file stays where it is and may change.
TEST_F(Write, ASnapshotOnRequestIsACopy) {
  write_file(in("doc.txt"), "old");
  const struct stat before = stat_of(in("doc.txt"));
  auto kept = fsops::snapshot(*bridge, kProj, "task-1", "doc.txt");
  ASSERT_TRUE(kept && *kept);
  const struct stat copy = stat_of(*fsops::snapshot_path(bridge->undo_root, "task-1", (*kept)->key));
  EXPECT_NE(copy.st_ino, before.st_ino);
  EXPECT_EQ(stat_of(in("doc.txt")).st_nlink, 1u);
}

// Content of the old file's size written in the same tick of the clock gets a later time: undo
// tells the two apart by size and time alone.
TEST_F(Write, TheNewContentIsNeverTakenForTheOld) {
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    fs::remove(in("second-name.txt"));
    write_file(in("same.txt"), "old content");
    if (i % 2) fs::create_hard_link(in("same.txt"), in("second-name.txt"));  // kept by a copy
    ASSERT_TRUE(write("same.txt", "new content"));
    const auto j = journal();
    const auto& e = std::get<fsops::entry::Replace>(j->entries.back());
    ASSERT_TRUE(e.before);
    EXPECT_FALSE(e.after.size == e.before->size && e.after.mtime_ns == e.before->mtime_ns);
    EXPECT_EQ(e.after, sig_at(in("same.txt")));
  }
}
