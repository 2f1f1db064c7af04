// The undo journal's file format and the snapshots of replaced files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

using confine::GrantedFolder;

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
  EXPECT_EQ(
      text,
      R"({"task_id":"task-1","grant_id":"0123456789abcdef0123456789abcdef","entries":[)"
      R"({"kind":"create","grant_id":"0123456789abcdef0123456789abcdef","path":"a/new.txt","created_dirs":["a"],"after":{"size":3,"mtime_ns":1700000000123456789,"ino":11}},)"
      R"({"kind":"replace","grant_id":"0123456789abcdef0123456789abcdef","path":"old.txt","created_dirs":[],"snapshot":"00ff","after":{"size":4,"mtime_ns":5,"ino":12}},)"
      R"({"kind":"replace","grant_id":"","path":"big.bin","created_dirs":[],"snapshot":null,"after":{"size":4,"mtime_ns":5,"ino":13}},)"
      R"({"kind":"move","grant_id":"0123456789abcdef0123456789abcdef","from":"x.txt","to":"d/y.txt","created_dirs":["d"],"after":{"size":1,"mtime_ns":2,"ino":14}},)"
      R"({"kind":"trash","grant_id":"0123456789abcdef0123456789abcdef","path":"gone.txt","trashed":"/home/u/.local/share/Trash/files/gone.txt","before":{"size":7,"mtime_ns":8,"ino":15}}],)"
      R"("snapshot_bytes":18446744073709551615,"undone":true,"updated_ms":1700000000000})");
  EXPECT_EQ(fsops::parse_journal(text), j);
}

// A replace records the old file as its copy keeps it after "after"; a journal that has it reads
// by the rules it always had (unknown keys passed over), and one without it reads as before.
TEST(Journal, AReplaceWithTheOldFilesIdentity) {
  fsops::Journal j;
  j.task_id = "t";
  j.grant_id = "g";
  fsops::entry::Replace e{"g", "p", {}, "00ff", {4, 5, 6}};
  e.before = fsops::Sig{1, 2, 3};
  j.entries.push_back(e);
  j.updated_ms = 1;
  const std::string text = fsops::journal_to_json(j);
  EXPECT_EQ(text, entry_text(R"({"kind":"replace","grant_id":"g","path":"p","created_dirs":[],"snapshot":"00ff",)"
                             R"("after":{"size":4,"mtime_ns":5,"ino":6},"before":{"size":1,"mtime_ns":2,"ino":3}})"));
  EXPECT_EQ(fsops::parse_journal(text), j);
  const std::string without =
      R"({"kind":"replace","grant_id":"g","path":"p","created_dirs":[],"snapshot":"00ff","after":{"size":4,"mtime_ns":5,"ino":6}})";
  auto old = fsops::parse_journal(entry_text(without));
  ASSERT_TRUE(old);
  EXPECT_FALSE(std::get<fsops::entry::Replace>(old->entries[0]).before);
  // A "before" that is there is a whole identity.
  EXPECT_FALSE(fsops::parse_journal(entry_text(
      R"({"kind":"replace","path":"p","created_dirs":[],"after":{"size":4,"mtime_ns":5,"ino":6},"before":{"size":1}})")));
}

TEST(Journal, ReadingRules) {
  const std::string create =
      R"({"kind":"create","grant_id":"g","path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})";
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {entry_text(create), true},
      {entry_text(""), true},
      // "kind" anywhere, grant_id absent, snapshot absent or null, unknown keys anywhere.
      {entry_text(R"({"path":"p","created_dirs":[],"after":{"ino":3,"x":0,"size":1,"mtime_ns":2},"kind":"replace"})"),
       true},
      {entry_text(
           R"({"kind":"replace","path":"p","created_dirs":[],"snapshot":null,"after":{"size":1,"mtime_ns":2,"ino":3}})"),
       true},
      {" \n" + entry_text(create) + " \n", true},
      {R"({"extra":{"a":[1,2]},"task_id":"t","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":1})",
       true},
      // Every journal key is required.
      {R"({"task_id":"t","grant_id":"g","entries":[],"snapshot_bytes":0,"updated_ms":1})", false},
      {R"({"task_id":"t","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false})", false},
      // Every other entry and Sig field is required and typed.
      {entry_text(
           R"({"kind":"copy","grant_id":"g","path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"),
       false},
      {entry_text(R"({"grant_id":"g","path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"create","grant_id":"g","path":"p","after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"create","grant_id":"g","path":"p","created_dirs":[],"after":{"size":1,"ino":3}})"),
       false},
      {entry_text(
           R"({"kind":"create","grant_id":"g","path":"p","created_dirs":[],"after":{"size":1.0,"mtime_ns":2,"ino":3}})"),
       false},
      {entry_text(
           R"({"kind":"create","grant_id":"g","path":"p","created_dirs":[],"after":{"size":-1,"mtime_ns":2,"ino":3}})"),
       false},
      {entry_text(
           R"({"kind":"create","grant_id":1,"path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"),
       false},
      {entry_text(
           R"({"kind":"replace","path":"p","created_dirs":[],"snapshot":5,"after":{"size":1,"mtime_ns":2,"ino":3}})"),
       false},
      {entry_text(R"({"kind":"trash","path":"p","before":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      {entry_text(R"({"kind":"move","from":"a","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"), false},
      // A repeated key anywhere, text after the object, other top-level values.
      {entry_text(
           R"({"kind":"create","kind":"create","path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3}})"),
       false},
      {R"({"task_id":"t","task_id":"t","grant_id":"g","entries":[],"snapshot_bytes":0,"undone":false,"updated_ms":1})",
       false},
      {entry_text(create) + "x", false},
      {entry_text(create) + "{}", false},
      {"[]", false},
      {"", false},
      {"\xEF\xBB\xBF" + entry_text(create), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsops::parse_journal(c.text).has_value(), c.readable) << c.text;
  }
  auto read = fsops::parse_journal(
      entry_text(R"({"path":"p","created_dirs":[],"after":{"size":1,"mtime_ns":2,"ino":3},"kind":"replace"})"));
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
  write_file(
      undo + "/t1/journal.json",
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
      {0, fsops::kSnapshotFileLimit, true}, {0, fsops::kSnapshotFileLimit + 1, false},
      {200'000'000, 9'715'200, true},  // exactly the budget
      {200'000'000, 9'715'201, false},      {fsops::kSnapshotBudget, 0, true},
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

// ---- journal.log: a change that only adds an entry appends one line beside journal.json ------

namespace {

struct LogFixture : ::testing::Test {
  TempDir tmp;
  std::string undo = tmp / "data/undo";
  std::string dir = undo + "/t1";
  int copies = 0;

  static fsops::Entry created(int i) {
    return fsops::entry::Create{kG, "f" + std::to_string(i) + ".txt", {}, {1, static_cast<std::uint64_t>(i), 100u + i}};
  }
  // A journal of `n` entries, stored whole.
  fsops::Journal stored(int n) {
    fsops::Journal j;
    j.task_id = "t1";
    j.grant_id = kG;
    for (int i = 0; i < n; ++i) j.entries.push_back(created(i));
    EXPECT_TRUE(fsops::write_journal(undo, j));
    return j;
  }
  // What a process that has not read the journal before finds on the disk: the task's folder as
  // it is, read from a copy.
  Result<std::optional<fsops::Journal>> fresh() {
    const std::string other = tmp / ("copy" + std::to_string(++copies));
    fs::create_directories(other);
    fs::copy(dir, other + "/t1", fs::copy_options::recursive);
    return fsops::read_journal(other, "t1");
  }
  std::size_t count(const Result<std::optional<fsops::Journal>>& r) { return r && *r ? (*r)->entries.size() : 999; }
  std::string log() const { return fs::exists(dir + "/journal.log") ? read_file(dir + "/journal.log") : ""; }
  long lines() const {
    const std::string text = log();
    return std::count(text.begin(), text.end(), '\n');
  }
  std::string line(std::size_t at, int i) const {
    return jsonx::dump(jsonx::Json{
               {"at", at}, {"entry", fsops::write_entry(created(i))}, {"snapshot_bytes", 0}, {"updated_ms", 5}}) +
           "\n";
  }
  void append_raw(const std::string& text) {
    std::ofstream out(dir + "/journal.log", std::ios::binary | std::ios::app);
    out << text;
  }
};

}  // namespace

TEST_F(LogFixture, AnAddedEntryIsOneLineAndReadsBackEverywhere) {
  fsops::Journal j = stored(2);
  const std::string whole = read_file(dir + "/journal.json");
  j.entries.push_back(created(2));
  j.snapshot_bytes = 7;
  ASSERT_TRUE(fsops::write_journal(undo, j));
  EXPECT_EQ(read_file(dir + "/journal.json"), whole);  // not rewritten
  EXPECT_EQ(lines(), 1);
  EXPECT_EQ(fsops::read_journal(undo, "t1")->value(), j);
  EXPECT_EQ(fresh()->value(), j);

  // Taken back: the line goes, journal.json is as it was.
  fsops::JournalMark mark{true, 2, 0, false, j.updated_ms};
  ASSERT_TRUE(fsops::rewind_journal(undo, j, mark));
  EXPECT_EQ(j.entries.size(), 2u);
  EXPECT_EQ(count(fsops::read_journal(undo, "t1")), 2u);
  EXPECT_EQ(count(fresh()), 2u);
  EXPECT_EQ(log(), "");

  // Undone (or anything but one more entry) is written whole, and empties the log.
  j.entries.push_back(created(2));
  ASSERT_TRUE(fsops::write_journal(undo, j));
  j.undone = true;
  ASSERT_TRUE(fsops::write_journal(undo, j));
  EXPECT_EQ(log(), "");
  EXPECT_EQ(fsops::parse_journal(read_file(dir + "/journal.json")), j);
  EXPECT_EQ(fresh()->value(), j);
  // A change after undo clears "undone" through its line.
  j.entries.push_back(created(3));
  j.undone = false;
  ASSERT_TRUE(fsops::write_journal(undo, j));
  EXPECT_NE(log(), "");
  EXPECT_EQ(fresh()->value(), j);
}

TEST_F(LogFixture, TheLogIsFoldedIntoJournalJsonOnceItIsAsLongAsTheJournal) {
  fsops::Journal j = stored(0);
  int appended = 0;
  for (int i = 0; i < 200; ++i) {
    j.entries.push_back(created(i));
    ASSERT_TRUE(fsops::write_journal(undo, j));
    if (log().empty()) {
      // Folded: journal.json holds everything.
      EXPECT_EQ(fsops::parse_journal(read_file(dir + "/journal.json")), j) << i;
    } else {
      ++appended;
    }
  }
  EXPECT_GT(appended, 150);
  EXPECT_LE(lines(), 128);
  EXPECT_EQ(fresh()->value(), j);
}

// What a crash can leave, and what a reader makes of it.
TEST_F(LogFixture, CrashLeftovers) {
  fsops::Journal j = stored(3);
  j.entries.push_back(created(3));
  ASSERT_TRUE(fsops::write_journal(undo, j));

  // An append cut short: its change was never made, so the line is passed over...
  append_raw(line(4, 4).substr(0, 20));
  EXPECT_EQ(count(fresh()), 4u);
  EXPECT_EQ(count(fsops::read_journal(undo, "t1")), 4u);
  // ...and cut off by the next one.
  j.entries.push_back(created(4));
  ASSERT_TRUE(fsops::write_journal(undo, j));
  EXPECT_EQ(fresh()->value(), j);
  EXPECT_EQ(lines(), 2);

  // Folded into journal.json but not yet emptied: the lines journal.json holds are passed over.
  fsops::Journal whole = j;
  whole.entries.push_back(created(5));
  const std::string old_log = log();
  whole.undone = true;
  ASSERT_TRUE(fsops::write_journal(undo, whole));
  append_raw(old_log);
  EXPECT_EQ(fresh()->value(), whole);
  EXPECT_EQ(fsops::read_journal(undo, "t1")->value(), whole);

  // A line that skips an entry, or one that is not a line of ours, is a journal that cannot be read.
  const BridgeError unreadable("io", "The journal could not be read.");
  append_raw(line(9, 9));
  EXPECT_EQ(fresh().error(), unreadable);
  EXPECT_EQ(fsops::read_journal(undo, "t1").error(), unreadable);
  ASSERT_TRUE(fsops::write_journal(undo, whole));  // written whole again
  EXPECT_EQ(log(), "");
  append_raw("{\"at\":6}\n");
  EXPECT_EQ(fresh().error(), unreadable);
  ASSERT_TRUE(fsops::write_journal(undo, whole));
  append_raw("[]\n");
  EXPECT_EQ(fresh().error(), unreadable);
}

TEST_F(LogFixture, ALogWithoutItsJournalMeansNothing) {
  fsops::Journal j = stored(1);
  j.entries.push_back(created(1));
  ASSERT_TRUE(fsops::write_journal(undo, j));
  // The task's first change taken back: journal.json goes, and the log with it.
  fsops::JournalMark mark{false, 0, 0, false, 0};
  ASSERT_TRUE(fsops::rewind_journal(undo, j, mark));
  EXPECT_FALSE(fs::exists(dir + "/journal.json"));
  EXPECT_FALSE(fs::exists(dir + "/journal.log"));

  // A log left alone (a crash between the two removals) is not read, nor taken by the next
  // journal.json.
  fs::create_directories(dir);
  append_raw(line(0, 7) + line(1, 8));
  EXPECT_EQ(*fsops::read_journal(undo, "t1"), std::nullopt);
  fsops::Journal next = stored(1);
  EXPECT_EQ(fsops::read_journal(undo, "t1")->value(), next);
  EXPECT_EQ(fresh()->value(), next);
}
