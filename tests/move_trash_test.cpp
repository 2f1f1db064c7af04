// Moving a file inside a granted folder and putting files in the Trash, each with its own entry
// in the task's journal; and the four change commands through the headless driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "support/write_fixture.h"

using confine::AccessRight;
using confine::BoundRoot;
using confine::GrantMap;

namespace fs = std::filesystem;
using namespace testing_support;
using jsonx::Json;

namespace {

std::atomic<int> g_step{-1};
std::atomic<int> g_errno{0};

int inject(fsops::MoveStep step) { return static_cast<int>(step) == g_step.load() ? g_errno.load() : 0; }
int inject_write(fsops::WriteStep step) { return step == fsops::WriteStep::journal ? g_errno.load() : 0; }

class MoveTrash : public WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    fsops::set_move_fault(inject);
  }
  void TearDown() override {
    fsops::set_move_fault(nullptr);
    fsops::set_write_fault(nullptr);
    g_step = -1;
  }
  static void fail_at(fsops::MoveStep step, int err) {
    g_errno = err;
    g_step = static_cast<int>(step);
  }

  Result<void> move(const std::string& from, const std::string& to,
                    const std::optional<std::string>& to_grant = std::nullopt, const std::string& task = "task-1",
                    const std::string& grant = kProj) {
    return fsops::move_file(*bridge, grant, task, from, to, to_grant);
  }
  Result<void> trash(const std::string& path, const std::string& task = "task-1") {
    return fsops::trash(*bridge, kProj, task, path);
  }
  std::string home_trash() const { return tmp / "Trash"; }
  std::size_t entries() const { return entries_of("task-1"); }
  std::size_t entries_of(const std::string& task) const {
    auto j = journal(task);
    return j ? j->entries.size() : 0;
  }
};

fsops::Sig lsig(const std::string& path) { return *fsops::sig_of(path); }

}  // namespace

TEST_F(MoveTrash, MoveRefusalsInTheirOrder) {
  write_file(in("a.txt"), "a");
  write_file(in("b.txt"), "b");
  fs::create_directories(in("dir"));
  fs::create_symlink("dir", in("dirlink"));
  fs::create_symlink("b.txt", in("blink"));
  fs::create_symlink("gone.txt", in("dangling"));

  struct Case {
    std::string from, to;
    std::optional<std::string> to_grant;
    std::string task;
    const char* code;
    std::string message;
  } cases[] = {
      // Before the task, the grant or the paths are looked at.
      {"nothing", "x", kOther, "not a task!", "cross_folder_move",
       "To move a file between folders, copy it first, then move the original to Trash."},
      {"a.txt", "x", "", "task-1", "cross_folder_move",
       "To move a file between folders, copy it first, then move the original to Trash."},
      {"a.txt", "x", std::nullopt, "not a task!", "bad_task", "That is not a task id."},
      {"nothing.txt", "x", std::nullopt, "task-1", "not_found", "Not found: nothing.txt."},
      {"a.txt", "./a.txt", std::nullopt, "task-1", "same", "The source and the destination are the same path."},
      {"a.txt", "A.TXT", std::nullopt, "task-1", "case_only",
       "A rename that only changes capital letters is not supported yet."},
      {"dir", "dir2", std::nullopt, "task-1", "folder_move",
       "Moving a whole folder is not supported yet. Move the files in it one by one."},
      {"dirlink", "dir3", std::nullopt, "task-1", "folder_move",
       "Moving a whole folder is not supported yet. Move the files in it one by one."},
      {"a.txt", "b.txt", std::nullopt, "task-1", "exists",
       "The destination already exists: b.txt. Choose another name."},
      {"a.txt", "blink", std::nullopt, "task-1", "exists",
       "The destination already exists: blink. Choose another name."},
      // A dangling link is never written through or over.
      {"a.txt", "dangling", std::nullopt, "task-1", "refused", confine::kLinkOutside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto r = move(c.from, c.to, c.to_grant, c.task);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BridgeError(c.code, c.message));
  }
  EXPECT_EQ(read_file(in("a.txt")), "a");
  EXPECT_EQ(read_file(in("b.txt")), "b");
  EXPECT_FALSE(journal());
}

TEST_F(MoveTrash, MoveIntoNewFolders) {
  write_file(in("a.txt"), "alpha");
  const auto before = lsig(in("a.txt"));
  ASSERT_TRUE(move("a.txt", "new/sub/a.txt", kProj));  // the same folder named again is fine
  EXPECT_FALSE(fs::exists(in("a.txt")));
  EXPECT_EQ(read_file(in("new/sub/a.txt")), "alpha");

  auto j = journal();
  ASSERT_EQ(j->entries.size(), 1u);
  const auto& e = std::get<fsops::entry::Move>(j->entries[0]);
  EXPECT_EQ(e, (fsops::entry::Move{kProj, "a.txt", "new/sub/a.txt", {"new", "new/sub"}, lsig(in("new/sub/a.txt"))}));
  // A rename keeps the file's identity.
  EXPECT_EQ(e.after, before);
  EXPECT_FALSE(j->undone);
}

TEST_F(MoveTrash, MoveNeedsTheEditRight) {
  write_file(in("a.txt"), "a");
  bind("task-2", {BoundRoot{kProj, "Proj", AccessRight::read_only}});
  EXPECT_EQ(move("a.txt", "b.txt", std::nullopt, "task-2").error().code, std::string_view("read_only_folder"));
  EXPECT_TRUE(fs::exists(in("a.txt")));
}

TEST_F(MoveTrash, ALinkMovesAsTheLink) {
  write_file(in("target.txt"), "t");
  fs::create_symlink("target.txt", in("link"));
  ASSERT_TRUE(move("link", "moved/link"));
  EXPECT_TRUE(fs::is_symlink(in("moved/link")));
  EXPECT_EQ(fs::read_symlink(in("moved/link")), "target.txt");
  EXPECT_EQ(read_file(in("target.txt")), "t");
  EXPECT_EQ(std::get<fsops::entry::Move>(journal()->entries[0]).after, lsig(in("moved/link")));
}

// A link moves as the link itself, so its text is read again from its new place: a move that
// would make it lead outside the folder is refused, and every move made is undone.
TEST_F(MoveTrash, LinkMovesAndTheirUndo) {
  write_file(in("a.txt"), "a");
  write_file(tmp / "outside/x.txt", "x");
  const char* kLeaves =
      "That link would lead outside the chosen folder from its new place, so it cannot be moved there.";
  const char* kOutside = "That path goes through a link that leads outside the chosen folder, so it cannot be used.";
  struct Case {
    std::string from, text, to;
    std::optional<std::string> refused;
  } cases[] = {
      {"r1/rl", "../a.txt", "r1b/rl", std::nullopt},     // relative, still inside
      {"r2/rl", "../a.txt", "rl", kLeaves},              // relative, would lead to the folder's parent
      {"r3/x/rl", "../../a.txt", "deeper/rl", kLeaves},  // relative, would climb out of a new folder
      {"r4/al", in("a.txt"), "al", std::nullopt},        // absolute, inside
      {"r5/ao", tmp / "outside/x.txt", "ao", kOutside},  // absolute, outside: no move of it at all
      {"r6/dl", "a.txt", "r6b/dl", std::nullopt},        // relative, leads to nothing yet inside
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const std::string task = "links-" + std::to_string(++n);
    fs::create_directories(fs::path(in(c.from)).parent_path());
    if (c.text == "a.txt") write_file(fs::path(in(c.from)).parent_path() / "a.txt", "here");
    fs::create_symlink(c.text, in(c.from));
    auto r = move(c.from, c.to, std::nullopt, task);
    if (c.refused) {
      if (r) {
        ADD_FAILURE() << "moved";
        continue;
      }
      EXPECT_EQ(r.error(), BridgeError("refused", *c.refused));
      EXPECT_EQ(fs::read_symlink(in(c.from)), c.text);
      EXPECT_FALSE(fs::symlink_status(in(c.to)).type() != fs::file_type::not_found);
      EXPECT_FALSE(fs::exists(in("deeper")));
      EXPECT_EQ(entries_of(task), 0u);
      continue;
    }
    if (!r) {
      ADD_FAILURE() << r.error().message;
      continue;
    }
    EXPECT_EQ(fs::read_symlink(in(c.to)), c.text);
    auto undone = fsops::undo(*bridge, task);
    if (!undone) {
      ADD_FAILURE() << undone.error().message;
      continue;
    }
    EXPECT_EQ(undone->restored, 1u);
    EXPECT_TRUE(undone->left.empty()) << undone->left.front().reason;
    EXPECT_EQ(fs::read_symlink(in(c.from)), c.text);
    EXPECT_EQ(fs::symlink_status(in(c.to)).type(), fs::file_type::not_found);
  }
  EXPECT_EQ(read_file(in("a.txt")), "a");
}

TEST_F(MoveTrash, FailedRenamesTakeBackTheirFolders) {
  write_file(in("a.txt"), "a");
  struct Case {
    int err;
    BridgeError error;
  } cases[] = {
      // Something took the name between the last look and the rename.
      {EEXIST, BridgeError("exists", "The destination already exists: new/a.txt. Choose another name.")},
      {EXDEV, BridgeError::internal()},
      {EACCES, BridgeError("denied", "This computer did not allow Talvenmir to use this file.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    fail_at(fsops::MoveStep::noreplace, c.err);
    auto r = move("a.txt", "new/a.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(in("new")));
    EXPECT_EQ(read_file(in("a.txt")), "a");
  }
  EXPECT_FALSE(journal());
}

TEST_F(MoveTrash, WithoutNoReplaceTheNameIsCheckedJustBefore) {
  // EINVAL: the file system cannot promise; the move still works and still never replaces.
  fail_at(fsops::MoveStep::noreplace, EINVAL);
  write_file(in("a.txt"), "a");
  ASSERT_TRUE(move("a.txt", "b.txt"));
  EXPECT_EQ(read_file(in("b.txt")), "a");

  write_file(in("c.txt"), "c");
  sys::Fd dir(::open(proj.path.c_str(), O_RDONLY | O_DIRECTORY));
  auto r = fsops::rename_noreplace(dir.get(), "c.txt", dir.get(), "b.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EEXIST);
  EXPECT_EQ(read_file(in("b.txt")), "a");
}

TEST(RenameNoReplace, NeverOverwrites) {
  TempDir tmp;
  write_file(tmp / "a", "a");
  write_file(tmp / "b", "b");
  sys::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  auto r = fsops::rename_noreplace(dir.get(), "a", dir.get(), "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EEXIST);
  EXPECT_EQ(read_file(tmp / "b"), "b");
  ASSERT_TRUE(fsops::rename_noreplace(dir.get(), "a", dir.get(), "c"));
  EXPECT_EQ(read_file(tmp / "c"), "a");
  EXPECT_FALSE(fs::exists(tmp / "a"));
}

TEST_F(MoveTrash, TrashAFile) {
  fs::create_directories(in("docs"));
  write_file(in("docs/old.txt"), "bye");
  const auto before = lsig(in("docs/old.txt"));
  ASSERT_TRUE(trash("docs/old.txt"));
  EXPECT_FALSE(fs::exists(in("docs/old.txt")));
  EXPECT_TRUE(fs::is_directory(in("docs")));

  auto j = journal();
  ASSERT_EQ(j->entries.size(), 1u);
  const auto& e = std::get<fsops::entry::Trash>(j->entries[0]);
  EXPECT_EQ(e.grant_id, kProj);
  EXPECT_EQ(e.path, "docs/old.txt");
  EXPECT_EQ(e.before, before);
  // Where it went is exact: undo finds it there, the same file.
  EXPECT_EQ(e.trashed, fs::canonical(home_trash()).string() + "/files/old.txt");
  EXPECT_EQ(read_file(e.trashed), "bye");
  EXPECT_EQ(lsig(e.trashed), before);
  EXPECT_TRUE(fs::exists(home_trash() + "/info/old.txt.trashinfo"));

  // It is gone from its place now.
  EXPECT_EQ(trash("docs/old.txt").error(), BridgeError("not_found", "Not found: docs/old.txt."));
}

TEST_F(MoveTrash, TrashFoldersAndLinks) {
  fs::create_directories(in("dir"));
  write_file(in("dir/keep.txt"), "k");
  fs::create_symlink("dir", in("dirlink"));

  EXPECT_EQ(
      trash("dir").error(),
      BridgeError("folder_trash", "Only files can be moved to the Trash, one at a time. A folder stays where it is."));
  // A link to a folder goes to the Trash as the link; the folder stays.
  ASSERT_TRUE(trash("dirlink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(in("dirlink"))));
  EXPECT_EQ(read_file(in("dir/keep.txt")), "k");
  const auto e = std::get<fsops::entry::Trash>(journal()->entries[0]);
  EXPECT_TRUE(fs::is_symlink(e.trashed));
  EXPECT_EQ(fs::read_symlink(e.trashed), "dir");
}

TEST_F(MoveTrash, TwoFilesOfOneName) {
  fs::create_directories(in("a"));
  fs::create_directories(in("b"));
  write_file(in("a/report.txt"), "first");
  write_file(in("b/report.txt"), "second");
  ASSERT_TRUE(trash("a/report.txt"));
  ASSERT_TRUE(trash("b/report.txt"));
  auto j = journal();
  ASSERT_EQ(j->entries.size(), 2u);
  const auto first = std::get<fsops::entry::Trash>(j->entries[0]).trashed;
  const auto second = std::get<fsops::entry::Trash>(j->entries[1]).trashed;
  EXPECT_NE(first, second);
  EXPECT_EQ(read_file(first), "first");
  EXPECT_EQ(read_file(second), "second");
}

TEST_F(MoveTrash, TrashNeedsTheEditRightAndItsJournal) {
  write_file(in("a.txt"), "a");
  bind("task-2", {BoundRoot{kProj, "Proj", AccessRight::read_only}});
  EXPECT_EQ(trash("a.txt", "task-2").error().code, std::string_view("read_only_folder"));
  // A task without roots whose journal is of another folder.
  ASSERT_TRUE(fsops::write_text(*bridge, kOther, "task-3", "x.txt", "x"));
  EXPECT_EQ(trash("a.txt", "task-3").error(), BridgeError("wrong_folder", "This task belongs to a different folder."));
  EXPECT_TRUE(fs::exists(in("a.txt")));
}

TEST_F(MoveTrash, AFailedTrashChangesNothing) {
  write_file(in("a.txt"), "a");
  fail_at(fsops::MoveStep::noreplace, EXDEV);
  EXPECT_EQ(trash("a.txt").error(),
            BridgeError("trash_failed", "The file could not be moved to the Trash, so it stays where it is."));
  EXPECT_EQ(read_file(in("a.txt")), "a");
  EXPECT_TRUE(fs::is_empty(home_trash() + "/info"));
  EXPECT_FALSE(journal());
}

TEST_F(MoveTrash, AJournalThatCannotBeWrittenLeavesTheFileWhereItWas) {
  write_file(in("a.txt"), "a");
  write_file(in("b.txt"), "b");
  for (int err : {ENOSPC, EIO}) {
    SCOPED_TRACE(err);
    g_errno = err;
    fsops::set_write_fault(inject_write);
    EXPECT_EQ(trash("a.txt").error(), BridgeError::from_io(err));
    EXPECT_EQ(read_file(in("a.txt")), "a");
    EXPECT_FALSE(fs::exists(home_trash() + "/files/a.txt"));
    EXPECT_TRUE(fs::is_empty(home_trash() + "/info"));
    EXPECT_EQ(move("b.txt", "new/c.txt").error(), BridgeError::from_io(err));
    EXPECT_EQ(read_file(in("b.txt")), "b");
    EXPECT_FALSE(fs::exists(in("new")));
    fsops::set_write_fault(nullptr);
    EXPECT_FALSE(journal());
  }
}

// ---- through the headless driver -------------------------------------------------------------

TEST(ChangeCommands, EditCopyMoveTrashThroughTheDriver) {
  TempDir tmp;
  const std::string data = tmp / "share/eu.talvenmir.desktop";
  fs::create_directories(tmp / "home/proj");
  fs::create_directories(data);
  write_file(tmp / "home/proj/notes.txt", "draft one");
  testing_support::write_grants(data, GrantMap{{kProj, grant_of(tmp / "home/proj")}});

  Driver d({"--data", data, "--home", tmp / "home"});
  auto call = [&d](const std::string& cmd, Json args) {
    return d.send(Json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}});
  };

  auto r =
      call("edit_text", {{"grantId", kProj}, {"taskId", "t1"}, {"path", "notes.txt"}, {"old", "one"}, {"new", "two"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["json"].dump(), R"({"replaced":true,"bytes":9})");

  // copy_file needs toGrantId; move_file does without it.
  r = call(
      "copy_file",
      {{"taskId", "t1"}, {"fromGrantId", kProj}, {"from", "notes.txt"}, {"toGrantId", nullptr}, {"to", "copy.txt"}});
  ASSERT_EQ(r["ok"], false);
  ASSERT_TRUE(r["error"].is_string()) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("`toGrantId`"), std::string::npos);

  r = call("copy_file",
           {{"taskId", "t1"}, {"fromGrantId", kProj}, {"from", "notes.txt"}, {"toGrantId", kProj}, {"to", "copy.txt"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["json"].dump(), R"({"replaced":false,"bytes":9})");

  r = call(
      "move_file",
      {{"grantId", kProj}, {"taskId", "t1"}, {"from", "copy.txt"}, {"to", "old/copy.txt"}, {"toGrantId", nullptr}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["json"].is_null());

  r = call("trash", {{"grantId", kProj}, {"taskId", "t1"}, {"path", "old/copy.txt"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["json"].is_null());

  r = call("move_file",
           {{"grantId", kProj}, {"taskId", "t1"}, {"from", "notes.txt"}, {"to", "x.txt"}, {"toGrantId", kOther}});
  EXPECT_EQ(
      r["error"].dump(),
      R"({"code":"cross_folder_move","message":"To move a file between folders, copy it first, then move the original to Trash."})");
  EXPECT_EQ(d.finish(), 0);

  // The Trash is the one of the home's data folder, not one beside the app data folder.
  EXPECT_FALSE(fs::exists(tmp / "share/Trash"));
  const std::string trash = fs::canonical(tmp / "home/.local/share/Trash").string();
  EXPECT_EQ(read_file(trash + "/files/copy.txt"), "draft two");
  const std::string info = read_file(trash + "/info/copy.txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + fsops::escape_path(fs::canonical(tmp / "home/proj").string()) +
                               "/old/copy.txt\nDeletionDate="))
      << info;

  auto stored = fsops::read_journal(data + "/undo", "t1");
  ASSERT_TRUE(stored && *stored);
  auto j = jsonx::parse_record(fsops::journal_to_json(**stored));
  ASSERT_TRUE(j);
  const Json& e = (*j)["entries"];
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0]["kind"], "replace");
  EXPECT_EQ(e[0]["path"], "notes.txt");
  EXPECT_EQ(e[1]["kind"], "create");
  EXPECT_EQ(e[1]["path"], "copy.txt");
  EXPECT_EQ(e[2]["kind"], "move");
  EXPECT_EQ(e[2]["from"], "copy.txt");
  EXPECT_EQ(e[2]["to"], "old/copy.txt");
  EXPECT_EQ(e[2]["created_dirs"], Json::array({"old"}));
  EXPECT_EQ(e[3]["kind"], "trash");
  EXPECT_EQ(e[3]["path"], "old/copy.txt");
  EXPECT_EQ(e[3]["trashed"], trash + "/files/copy.txt");
  EXPECT_EQ(e[3]["before"]["ino"], e[2]["after"]["ino"]);
  EXPECT_EQ((*j)["undone"], false);
}
