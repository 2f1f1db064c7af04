// Undo of a trashed file: only the file the task put in one of the user's Trash folders comes
// back, and its Trash entry goes with it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/own_volume.h"
#include "support/write_fixture.h"

using confine::Bridge;
using confine::GrantMap;

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class UndoTrash : public WriteFixture {
 protected:
  std::string trash_dir() const { return tmp / "Trash"; }
  void trash(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(in(rel)).parent_path());
    write_file(in(rel), content);
    auto r = fsops::trash(*bridge, kProj, "task-1", rel);
    if (!r) throw std::runtime_error("trash failed: " + r.error().message);
  }
  // Points the newest Trash entry of the journal at another place.
  void retarget(const std::string& trashed) {
    auto j = *journal();
    std::get<fsops::entry::Trash>(j.entries.back()).trashed = trashed;
    ASSERT_TRUE(fsops::write_journal(bridge->undo_root, j));
  }
  fsops::UndoReport undo() {
    auto r = fsops::undo(*bridge, "task-1");
    if (!r) throw std::runtime_error("undo failed: " + r.error().message);
    return *r;
  }
  static std::vector<fsops::UndoLeftover> one(const char* path, const char* reason) { return {{path, reason}}; }
  static bool there(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
};

}  // namespace

TEST_F(UndoTrash, AnotherFileUnderTheSameTrashNameIsNotTaken) {
  // A Trash reuses an item's name once it has been emptied, and the file system reuses inode
  // numbers: the item must be the very file (same inode and size) and must still say it came
  // from the task's place.
  struct Case {
    const char* name;
    std::function<void()> after_trash;
  } cases[] = {
      {"same size, another inode",
       [&] {
         // The task's file is kept elsewhere, so its inode cannot be reused.
         fs::rename(trash_dir() + "/files/notes.txt", tmp / "outside/kept.txt");
         write_file(trash_dir() + "/files/notes.txt", "xyz");
       }},
      {"emptied, then another file from elsewhere",
       [&] {
         fs::remove(trash_dir() + "/files/notes.txt");
         fs::remove(trash_dir() + "/info/notes.txt.trashinfo");
         write_file(trash_dir() + "/files/notes.txt", "xyz");
         write_file(trash_dir() + "/info/notes.txt.trashinfo",
                    "[Trash Info]\nPath=/elsewhere/notes.txt\nDeletionDate=2024-01-01T00:00:00\n");
       }},
      {"the same file, its entry naming another place",
       [&] {
         write_file(trash_dir() + "/info/notes.txt.trashinfo",
                    "[Trash Info]\nPath=/elsewhere/notes.txt\nDeletionDate=2024-01-01T00:00:00\n");
       }},
      {"the same file, its entry gone", [&] { fs::remove(trash_dir() + "/info/notes.txt.trashinfo"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "data/undo");
    fs::remove_all(trash_dir());
    fs::remove_all(tmp / "outside");
    fs::create_directories(tmp / "outside");
    trash("notes.txt", "abc");
    c.after_trash();
    const std::string in_trash = read_file(trash_dir() + "/files/notes.txt");
    auto r = undo();
    EXPECT_EQ(r.left, one("notes.txt", "changed"));
    EXPECT_EQ(r.restored, 0u);
    EXPECT_FALSE(there(in("notes.txt")));
    EXPECT_EQ(read_file(trash_dir() + "/files/notes.txt"), in_trash);
  }
}

TEST_F(UndoTrash, TheEntryNamesThePlaceWithEscapes) {
  // Names the Trash entry writes escaped come back to where they were.
  trash("dir with space/naïve 100%.txt", "n");
  auto r = undo();
  EXPECT_TRUE(r.left.empty()) << r.left.front().reason;
  EXPECT_EQ(read_file(in("dir with space/naïve 100%.txt")), "n");
}

TEST_F(UndoTrash, OnlyFromTheFilesFolderOfTheUsersTrash) {
  trash("t.txt", "t");
  const std::string uid = std::to_string(::geteuid());
  // The very file (same inode and size) is moved from place to place; none of these places is
  // an item of one of the user's Trash folders.
  std::string at = trash_dir() + "/files/t.txt";
  auto move_to = [&](const std::string& place) {
    fs::create_directories(fs::path(place).parent_path());
    fs::rename(at, place);
    at = place;
  };
  struct Case {
    std::string place;
    std::function<void()> setup;
  };
  const std::string nested_own = tmp / ("outside/.Trash-" + uid + "/files/t.txt");
  const std::string nested_shared = tmp / ("outside/.Trash/" + uid + "/files/t.txt");
  const std::string deeper = trash_dir() + "/files/sub/t.txt";
  const std::string linked = trash_dir() + "/files/t.txt";
  std::vector<Case> cases = {
      {tmp / "outside/t.txt", [&] { move_to(tmp / "outside/t.txt"); }},
      {tmp / "outside/files/t.txt", [&] { move_to(tmp / "outside/files/t.txt"); }},
      {tmp / "outside/Trash/files/t.txt", [&] { move_to(tmp / "outside/Trash/files/t.txt"); }},
      // The names of a volume's Trash, but not at the top of the volume.
      {nested_own, [&] { move_to(nested_own); }},
      {nested_shared,
       [&] {
         move_to(nested_shared);
         fs::permissions(tmp / "outside/.Trash", fs::perms::sticky_bit, fs::perm_options::add);
       }},
      {deeper, [&] { move_to(deeper); }},
      // The files folder replaced by a link to a folder elsewhere.
      {linked,
       [&] {
         move_to(linked);
         fs::rename(trash_dir() + "/files", tmp / "outside/real-files");
         fs::create_symlink(tmp / "outside/real-files", trash_dir() + "/files");
         at = tmp / "outside/real-files/t.txt";
       }},
      {"relative/files/t.txt", [] {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.place);
    c.setup();
    retarget(c.place);
    auto r = undo();
    EXPECT_EQ(r.left, one("t.txt", "error"));
    EXPECT_FALSE(there(in("t.txt")));
    EXPECT_TRUE(there(at));
  }
}

TEST_F(UndoTrash, TheHomeTrashMayLieBehindTheUsersOwnLink) {
  // The user keeps the Trash on another disk: the data folder's Trash is a link to it.
  trash("t.txt", "t");
  fs::rename(trash_dir(), tmp / "elsewhere-trash");
  fs::create_symlink(tmp / "elsewhere-trash", trash_dir());
  retarget(tmp / "elsewhere-trash/files/t.txt");
  auto r = undo();
  EXPECT_TRUE(r.left.empty());
  EXPECT_EQ(r.restored, 1u);
  EXPECT_EQ(read_file(in("t.txt")), "t");
  EXPECT_FALSE(there(tmp / "elsewhere-trash/info/t.txt.trashinfo"));
}

TEST_F(UndoTrash, AGoneTrashIsMissing) {
  trash("t.txt", "t");
  fs::remove_all(trash_dir());
  EXPECT_EQ(undo().left, one("t.txt", "missing"));
  trash("u.txt", "u");
  fs::remove_all(trash_dir() + "/files");
  auto r = undo();
  EXPECT_EQ(r.left, (std::vector<fsops::UndoLeftover>{{"u.txt", "missing"}, {"t.txt", "missing"}}));
}

TEST_F(UndoTrash, ALinkPutInTheTrashComesBackAsTheLink) {
  write_file(in("target.txt"), "target");
  fs::create_symlink("target.txt", in("link.txt"));
  auto r0 = fsops::trash(*bridge, kProj, "task-1", "link.txt");
  ASSERT_TRUE(r0) << r0.error().message;
  auto r = undo();
  EXPECT_TRUE(r.left.empty());
  EXPECT_TRUE(fs::is_symlink(in("link.txt")));
  EXPECT_EQ(fs::read_symlink(in("link.txt")), "target.txt");
}

TEST_F(UndoTrash, SlotsOfTheHomeTrash) {
  const std::string home = trash_dir();
  auto missing = fsops::open_trash_slot(home, home + "/files/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fsops::TrashSlotError::missing);
  fs::create_directories(home + "/files");
  write_file(home + "/files/x", "x");
  auto slot = fsops::open_trash_slot(home, home + "/files/x");
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->name, "x");
  for (const std::string& bad : {home + "/files/.", home + "/files/..", home + "/x", home + "/info/x", std::string("x"),
                                 std::string(""), home + std::string("/files/a\0b", 10)}) {
    auto r = fsops::open_trash_slot(home, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), fsops::TrashSlotError::not_a_trash) << bad;
  }
}

// ---- the Trash of another volume ---------------------------------------------------------------

using testing_support::on_own_volume;

TEST(UndoVolumeTrash, AFileTrashedOnAnotherVolumeComesBack) {
  TempDir tmp;
  const std::string vol = tmp / "vol";
  fs::create_directories(vol);
  fs::create_directories(tmp / "data");
  auto outcome = on_own_volume(vol, [&]() -> std::string {
    fs::create_directories(vol + "/proj");
    write_file(vol + "/proj/a.txt", "on the volume");
    const std::string grant = "0123456789abcdef0123456789abcdef";
    Bridge bridge(tmp / "data/grants.json", GrantMap{{grant, grant_of(vol + "/proj")}}, tmp / "data/undo",
                  fsops::journal_folder);
    auto trashed = fsops::trash(bridge, grant, "t", "a.txt");
    if (!trashed) return "trash: " + trashed.error().message;
    const std::string own = vol + "/.Trash-" + std::to_string(::geteuid());
    if (!fs::exists(own + "/files/a.txt")) return "not in the volume's Trash";

    // The same Trash name below the top of the volume is not the volume's Trash.
    fs::create_directories(vol + "/proj/sub/.Trash-" + std::to_string(::geteuid()) + "/files");
    auto deeper =
        fsops::open_trash_slot(tmp / "Trash", vol + "/proj/sub/.Trash-" + std::to_string(::geteuid()) + "/files/a.txt");
    if (deeper || deeper.error() != fsops::TrashSlotError::not_a_trash) return "a nested Trash was accepted";
    fs::remove_all(vol + "/proj/sub");

    auto r = fsops::undo(bridge, "t");
    if (!r) return "undo: " + r.error().message;
    if (!r->left.empty()) return "left: " + r->left.front().reason;
    if (r->restored != 1) return "not restored";
    if (read_file(vol + "/proj/a.txt") != "on the volume") return "wrong content";
    if (fs::exists(own + "/info/a.txt.trashinfo")) return "the Trash entry stayed";
    return "";
  });
  if (!outcome) GTEST_SKIP() << "this system lets no test make a mount";
  EXPECT_EQ(*outcome, "");
}
