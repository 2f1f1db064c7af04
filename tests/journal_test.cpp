// The undo journal's file format and the snapshots of replaced files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kG = "0123456789abcdef0123456789abcdef";

fsops::Journal sample() {
  fsops::Journal j;
  j.task_id = "task-1";
  j.grant_id = kG;
  j.entries.push_back(fsops::entry::Create{kG, "a/new.txt", {"a"}, {3, 1700000000123456789u, 11}});
  j.entries.push_back(fsops::entry::Replace{kG, "old.txt", {}, "00ff", {4, 5, 12}});
  j.entries.push_back(fsops::entry::Replace{"", "big.bin", {}, std::nullopt, {4, 5, 13}});
  j.entries.push_back(fsops::entry::Move{kG, "x.txt", "d/y.txt", {"d"}, {1, 2, 14}});
  j.entries.push_back(fsops::entry::Trash{kG, "gone.txt", "/home/u/.local/share/Trash/files/gone.txt", {7, 8, 15}});
  j.snapshot_bytes = 18446744073709551615u;
  j.undone = true;
  j.updated_ms = 1700000000000;
  return j;
}

std::string entry_text(const std::string& inner) {
  return R"({"task_id":"t","grant_id":"g","entries":[)" + inner +
         R"(],"snapshot_bytes":0,"undone":false,"updated_ms":1})";
}

}  // namespace

TEST(Journal, WrittenFormRoundTrip) {
  const fsops::Journal j = sample();
  const std::string text = fsops::journal_to_json(j);
  EXPECT_EQ(text,
            R"({"task_id":"task-1","grant_id":"0123456789abcdef0123456789abcdef","entries":[)"
            R"({"kind":"create","grant_id":"0123456789abcdef0123456789abcdef","path":"a/new.txt","created_dirs":["a"],"after":{"size":3,"mtime_ns":1700000000123456789,"ino":11}},)"
            R"({"kind":"replace","grant_id":"0123456789abcdef0123456789abcdef","path":"old.txt","created_dirs":[],"snapshot":"00ff","after":{"size":4,"mtime_ns":5,"ino":12}},)"
            R"({"kind":"replace","grant_id":"","path":"big.bin","created_dirs":[],"snapshot":null,"after":{"size":4,"mtime_ns":5,"ino":13}},)"
            R"({"kind":"move","grant_id":"0123456789abcdef0123456789abcdef","from":"x.txt","to":"d/y.txt","created_dirs":["d"],"after":{"size":1,"mtime_ns":2,"ino":14}},)"
            R"({"kind":"trash","grant_id":"0123456789abcdef0123456789abcdef","path":"gone.txt","trashed":"/home/u/.local/share/Trash/files/gone.txt","before":{"size":7,"mtime_ns":8,"ino":15}}],)"
            R"("snapshot_bytes":18446744073709551615,"undone":true,"updated_ms":1700000000000})");
  EXPECT_EQ(fsops::parse_journal(text), j);
}

TEST(Journal, ReadingRules) {
  const std::string create = R"({"kind":"create","grant_id":"g","path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})";
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {entry_text(create), true},
      {entry_text(""), true},
      // "kind" anywhere, grant_id absent, snapshot absent or null, unknown keys anywhere.
      {entry_text(R"({"path":"p","created_dirs":[],"after":{"ino":3,"x":0,"size":1,"mtime_ns":2},"kind":"replace"})"), true},
      {entry_text(R"({"kind":"replace","path":"p","created_dirs":[],"snapshot":null,"after":{"size":1,"mtime_ns":2,"ino":3}})"), true},
      {" \n" + entry_text(create) + " \n", true},
      {R"({"extra":{"a":[1,2]},"task_id":"t","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":1})", true},
      // Every journal key is required.
      {R"({"task_id":"t","grant_id":"g","entries":[],"snapshot_bytes":0,"updated_ms":1})", false},
      {R"({"task_id":"t","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false})", false},
      // Every other entry and Sig field is required and typed.
      {entry_text(R"({"kind":"copy","grant_id":"g","path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"grant_id":"g","path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"create","grant_id":"g","path":"p","after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"create","grant_id":"g","path":"p","created_dirs":[],"after":{"size":1,"ino":3}})"), false},
      {entry_text(R"({"kind":"create","grant_id":"g","path":"p","created_dirs":[],"after":{"size":1.0,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"create","grant_id":"g","path":"p","created_dirs":[],"after":{"size":-1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"create","grant_id":1,"path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"replace","path":"p","created_dirs":[],"snapshot":5,"after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"trash","path":"p","before":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"move","from":"a","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      // A repeated key anywhere, text after the object, other top-level values.
      {entry_text(R"({"kind":"create","kind":"create","path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {R"({"task_id":"t","task_id":"t","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":1})", false},
      {entry_text(create) + "x", false},
      {entry_text(create) + "{}", false},
      {"[]", false},
      {"", false},
      {"\xEF\xBB\xBF" + entry_text(create), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsops::parse_journal(c.text).has_value(), c.readable) << c.text;
  }
  auto read = fsops::parse_journal(entry_text(R"({"path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3},"kind":"replace"})"));
  ASSERT_TRUE(read);
  const auto& e = std::get<fsops::entry::Replace>(read->entries.at(0));
  EXPECT_EQ(e.grant_id, "");
  EXPECT_EQ(e.snapshot, std::nullopt);
}

TEST(Journal, ReadAndWriteOnDisk) {
  TempDir tmp;
  const std::string undo = tmp / "data/undo";
  EXPECT_EQ(*fsops::read_journal(undo, "t1"), std::nullopt);
  for (std::string bad : {std::string(), std::string("a.b"), std::string("a/b"), std::string(81, 'x')}) {
    EXPECT_EQ(fsops::read_journal(undo, bad).error(), BridgeError("bad_task", "That is not a task id."));
    EXPECT_EQ(fsops::journal_dir(undo, bad).error().code, std::string("bad_task"));
  }

  fsops::Journal j = sample();
  j.task_id = "t1";
  j.updated_ms = 0;
  ASSERT_TRUE(fsops::write_journal(undo, j));  // makes the missing folders
  EXPECT_GT(j.updated_ms, 0u);
  EXPECT_EQ(fsops::read_journal(undo, "t1")->value(), j);
  EXPECT_EQ(read_file(undo + "/t1/journal.json"), fsops::journal_to_json(j));
  EXPECT_FALSE(fs::exists(undo + "/t1/journal.json.tmp"));

  // Extra keys are ignored and dropped by the next write; updated_ms moves on every write.
  write_file(undo + "/t1/journal.json",
             R"({"task_id":"t1","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":1,"extra":true})");
  auto again = fsops::read_journal(undo, "t1");
  ASSERT_TRUE(again && *again);
  fsops::Journal k = **again;
  ASSERT_TRUE(fsops::write_journal(undo, k));
  EXPECT_EQ(read_file(undo + "/t1/journal.json").find("extra"), std::string::npos);
  EXPECT_GT(k.updated_ms, 1u);

  write_file(undo + "/t1/journal.json", "{\"task_id\":");
  EXPECT_EQ(fsops::read_journal(undo, "t1").error(), BridgeError("io", "The journal could not be read."));
}

TEST(Journal, SnapshotKeys) {
  const std::string undo = "/data/undo";
  EXPECT_EQ(*fsops::snapshot_path(undo, "t1", "0aF9"), "/data/undo/t1/originals/0aF9");
  for (std::string bad : {"", "a/b", "ab.", "abg", "../x", " ab"}) {
    EXPECT_EQ(fsops::snapshot_path(undo, "t1", bad).error(), BridgeError("io", "Bad snapshot key.")) << bad;
  }
  EXPECT_STREQ(fsops::snapshot_path(undo, "t/1", "ab").error().code, "bad_task");
}

class Snapshots : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "proj/dir");
    folder = *confine::check_folder(tmp / "proj");
    journal = fsops::Journal{"t1", kG, {}, 0, false, 0};
    undo = tmp / "data/undo";
  }
  std::string file_of(std::uint64_t size) {
    std::string path = folder.path + "/f" + std::to_string(size);
    fs::remove(path);
    write_file(path, std::string(size, 'x'));
    return path;
  }

  TempDir tmp;
  GrantedFolder folder;
  fsops::Journal journal;
  std::string undo;
};

TEST_F(Snapshots, KeepsContentWithinTheLimits) {
  const std::string path = folder.path + "/notes.txt";
  write_file(path, "old content");
  auto kept = fsops::snapshot_original(undo, journal, folder, path);
  ASSERT_TRUE(kept && *kept);
  const auto& snap = **kept;
  EXPECT_EQ(snap.key.size(), 32u);
  EXPECT_EQ(snap.bytes, 11u);
  EXPECT_EQ(journal.snapshot_bytes, 11u);
  EXPECT_EQ(read_file(*fsops::snapshot_path(undo, "t1", snap.key)), "old content");

  struct Case {
    std::uint64_t used, size;
    bool kept;
  } cases[] = {
      {0, fsops::kSnapshotFileLimit, true},
      {0, fsops::kSnapshotFileLimit + 1, false},
      {200'000'000, 9'715'200, true},  // exactly the budget
      {200'000'000, 9'715'201, false},
      {fsops::kSnapshotBudget, 0, true},
      {fsops::kSnapshotBudget, 1, false},
  };
  for (const auto& c : cases) {
    journal.snapshot_bytes = c.used;
    auto r = fsops::snapshot_original(undo, journal, folder, file_of(c.size));
    ASSERT_TRUE(r) << c.size;
    EXPECT_EQ(r->has_value(), c.kept) << c.used << " + " << c.size;
    EXPECT_EQ(journal.snapshot_bytes, c.kept ? c.used + c.size : c.used);
  }
}

TEST_F(Snapshots, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((folder.path + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(fsops::snapshot_original(undo, journal, folder, folder.path + "/dir").error(),
            BridgeError("is_folder", "This is a folder. Use list_folder to see what is in it."));
  EXPECT_EQ(fsops::snapshot_original(undo, journal, folder, folder.path + "/pipe").error(),
            BridgeError("not_regular", "This is not a regular file."));
  EXPECT_EQ(journal.snapshot_bytes, 0u);
  EXPECT_FALSE(fs::exists(undo));
}
