// Removing a task's data: both of its folders and nothing else, links removed as links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/write_fixture.h"

using confine::AccessRight;

namespace fs = std::filesystem;
using namespace testing_support;
using jsonx::Json;

namespace {

class ForgetTask : public WriteFixture {
 protected:
  std::string undo_dir(const std::string& task) const { return bridge->undo_root + "/" + task; }
  std::string task_dir(const std::string& task) const { return tmp / ("data/tasks/" + task); }
  // A task with roots, a journal and a kept copy.
  void make_task(const std::string& task) {
    bind(task, {{kProj, "Proj", AccessRight::edit}});
    write_file(in(task + ".txt"), "old");
    auto w = write(task + ".txt", "new", task);
    if (!w) throw std::runtime_error(w.error().message);
    if (!fs::exists(undo_dir(task) + "/originals")) throw std::runtime_error("no copy kept");
  }
  static bool there(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
};

}  // namespace

TEST_F(ForgetTask, RemovesBothFoldersAndNothingElse) {
  make_task("t1");
  make_task("t2");
  ASSERT_TRUE(confine::forget_task(*bridge, "t1"));
  EXPECT_FALSE(there(undo_dir("t1")));
  EXPECT_FALSE(there(task_dir("t1")));
  // The other task and the granted folder are as they were.
  EXPECT_TRUE(there(undo_dir("t2") + "/journal.json"));
  EXPECT_TRUE(there(task_dir("t2") + "/roots.json"));
  EXPECT_EQ(read_file(in("t1.txt")), "new");
  EXPECT_TRUE(bridge->find_grant(kProj));

  // Nothing left to remove is no error, twice over.
  EXPECT_TRUE(confine::forget_task(*bridge, "t1"));
  EXPECT_TRUE(confine::forget_task(*bridge, "never-seen"));
}

TEST_F(ForgetTask, LinksAreRemovedAsLinks) {
  // What the links lead to: a folder outside the app data with files in it.
  fs::create_directories(tmp / "outside/keep/deeper");
  write_file(tmp / "outside/keep/file.txt", "keep");
  write_file(tmp / "outside/keep/deeper/file.txt", "keep too");
  write_file(tmp / "outside/single.txt", "single");

  // undo/<id> itself a link to the outside folder.
  fs::create_directories(bridge->undo_root);
  fs::create_symlink(tmp / "outside/keep", undo_dir("top"));
  // tasks/<id> itself a link.
  fs::create_directories(tmp / "data/tasks");
  fs::create_symlink(tmp / "outside/keep", task_dir("top"));
  ASSERT_TRUE(confine::forget_task(*bridge, "top"));
  EXPECT_FALSE(there(undo_dir("top")));
  EXPECT_FALSE(there(task_dir("top")));

  // Links inside a task's folders, to a folder and to a file.
  make_task("inner");
  fs::create_symlink(tmp / "outside/keep", undo_dir("inner") + "/originals/dir-link");
  fs::create_symlink(tmp / "outside/single.txt", undo_dir("inner") + "/file-link");
  fs::create_symlink(tmp / "outside/keep", task_dir("inner") + "/dir-link");
  ASSERT_TRUE(confine::forget_task(*bridge, "inner"));
  EXPECT_FALSE(there(undo_dir("inner")));
  EXPECT_FALSE(there(task_dir("inner")));

  EXPECT_EQ(read_file(tmp / "outside/keep/file.txt"), "keep");
  EXPECT_EQ(read_file(tmp / "outside/keep/deeper/file.txt"), "keep too");
  EXPECT_EQ(read_file(tmp / "outside/single.txt"), "single");
}

TEST_F(ForgetTask, BadTaskIdsNeverReachAPath) {
  // Each of these would name a path outside the task folders if it were joined.
  make_task("victim");
  for (const std::string& bad : {std::string(), std::string(81, 'a'), std::string("a b"), std::string("a/b"),
                                 std::string(".."), std::string("."), std::string("/etc"), std::string("victim\0x", 8),
                                 std::string("\0", 1), std::string("t\xc3\xa9")}) {
    auto r = confine::forget_task(*bridge, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), BridgeError("bad_task", "That is not a task id."));
  }
  EXPECT_TRUE(there(undo_dir("victim")));
  EXPECT_TRUE(there(task_dir("victim")));
  EXPECT_TRUE(confine::forget_task(*bridge, std::string(80, 'a')));
}

TEST_F(ForgetTask, AFailureOnTheUndoFolderKeepsTheRoots) {
  make_task("t1");
  // A file where the task's undo folder should be.
  fs::remove_all(undo_dir("t1"));
  write_file(undo_dir("t1"), "not a folder");
  auto r = confine::forget_task(*bridge, "t1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError::from_io(ENOTDIR));
  EXPECT_TRUE(there(undo_dir("t1")));
  EXPECT_TRUE(there(task_dir("t1") + "/roots.json"));
}

TEST_F(ForgetTask, RemovesADeepTree) {
  make_task("deep");
  std::string dir = undo_dir("deep");
  for (int i = 0; i < 300; ++i) {
    dir += "/d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << i;
  }
  write_file(dir + "/f", "f");
  ASSERT_TRUE(confine::forget_task(*bridge, "deep"));
  EXPECT_FALSE(there(undo_dir("deep")));
}

TEST_F(ForgetTask, RemoveTreeAt) {
  using Outcome = std::expected<void, int>;
  fs::create_directories(tmp / "x/a/b");
  write_file(tmp / "x/a/b/c", "c");
  sys::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(confine::remove_tree_at(dir.get(), "x"), Outcome());
  EXPECT_FALSE(there(tmp / "x"));
  EXPECT_EQ(confine::remove_tree_at(dir.get(), "x"), Outcome(std::unexpected(ENOENT)));
  write_file(tmp / "plain", "p");
  EXPECT_EQ(confine::remove_tree_at(dir.get(), "plain"), Outcome(std::unexpected(ENOTDIR)));
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(confine::remove_tree_at(dir.get(), bad), Outcome(std::unexpected(EINVAL))) << bad;
  }
}

TEST(ForgetTaskCommand, ThroughTheDriver) {
  TempDir tmp;
  fs::create_directories(tmp / "data/undo/t1/originals");
  fs::create_directories(tmp / "data/tasks/t1");
  write_file(tmp / "data/tasks/t1/roots.json", "[]");
  Driver d({"--data", tmp / "data", "--home", tmp.path()});
  auto call = [&](Json args) { return d.send(Json{{"id", 1}, {"cmd", "forget_task"}, {"args", std::move(args)}}); };
  for (int i = 0; i < 2; ++i) {
    auto r = call({{"taskId", "t1"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(r["json"].is_null());
  }
  EXPECT_FALSE(fs::exists(tmp / "data/undo/t1"));
  EXPECT_FALSE(fs::exists(tmp / "data/tasks/t1"));
  for (const std::string& bad :
       {std::string(81, 'x'), std::string("a b"), std::string("a/b"), std::string("a\0b", 3)}) {
    auto r = call({{"taskId", bad}});
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"], (Json{{"code", "bad_task"}, {"message", "That is not a task id."}}));
  }
  // A missing or mistyped argument is the shell's plain-text rejection.
  EXPECT_TRUE(call(Json::object())["error"].is_string());
  EXPECT_TRUE(call({{"taskId", 5}})["error"].is_string());
}
