// Task roots: label clean-up, roots.json, bind_roots and the task gate.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

using confine::AccessRight;
using confine::BoundRoot;
using confine::Bridge;
using confine::GrantMap;
using Use = confine::TaskUse;

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccc";
const std::string kInner = "dddddddddddddddddddddddddddddddd";
const std::string kSameAsA = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
const std::string kMissing = "ffffffffffffffffffffffffffffffff";

using testing_support::grant_of;

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

BoundRoot root(const std::string& id, const std::string& label, AccessRight right = AccessRight::edit) {
  return BoundRoot{id, label, right};
}

// Folders a, b, c (and a/inner) granted; app data with undo and tasks beside each other.
class Roots : public testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"a/inner", "b", "c", "data"}) fs::create_directories(tmp / d);
    GrantMap grants{{kA, grant_of(tmp / "a")},
                    {kB, grant_of(tmp / "b")},
                    {kC, grant_of(tmp / "c")},
                    {kInner, grant_of(tmp / "a/inner")},
                    {kSameAsA, grant_of(tmp / "a")}};
    bridge = std::make_unique<Bridge>(tmp / "data/grants.json", grants, tmp / "data/undo", fsops::journal_folder);
    tasks = confine::tasks_dir_of(bridge->undo_root);
  }

  Result<void> bind(const std::string& task, std::vector<BoundRoot> roots) {
    return confine::bind_roots_task(*bridge, task, std::move(roots));
  }
  std::string roots_file(const std::string& task) { return tasks + "/" + task + "/roots.json"; }
  std::optional<std::vector<BoundRoot>> stored(const std::string& task) { return *confine::read_roots(tasks, task); }
  // A journal recorded before the task had roots, for folder `grant`.
  void journal_in(const std::string& task, const std::string& grant) {
    fsops::Journal j{task, grant, {}, 0, false, 0};
    ASSERT_TRUE(fsops::write_journal(bridge->undo_root, j));
  }

  TempDir tmp;
  std::unique_ptr<Bridge> bridge;
  std::string tasks;
};

}  // namespace

TEST(RootsText, LabelCleanUp) {
  const std::string ok20 = "abcdefghijklmnopqrst";
  struct Case {
    std::string given;
    std::optional<std::string> cleaned;
  } cases[] = {
      {"Docs", "Docs"},
      {"My\tFolder", "MyFolder"},                // control characters go, they are no spaces
      {"  My   Folder ", "My Folder"},           // white space collapses
      {"My\u00A0Folder", "My Folder"},           // no-break space is white space
      {"My\u3000Folder\u2028x", "My Folder x"},  // ideographic space, line separator
      {"Re\u200Bport\u00AD", "Report"},          // zero-width space and soft hyphen go
      {"a\u0085b\u009Fc\u007F", "abc"},          // C1 controls and DEL go
      {"\xF3\xA0\x80\x81tag", "tag"},            // U+E0001 (language tag) is a format char
      {"\u200B \t\u00AD", std::nullopt},         // nothing left
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {" .. ", std::nullopt},
      {"...", "..."},
      {".a", ".a"},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {repeat("x", 255), repeat("x", 255)},
      {repeat("x", 256), std::nullopt},
      {repeat("é", 255), repeat("é", 255)},      // characters, not bytes
      {repeat(" ", 1000) + ok20, ok20},          // 1,020 characters: accepted
      {repeat(" ", 1001) + ok20, std::nullopt},  // 1,021: refused before clean-up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confine::clean_label(c.given), c.cleaned) << "label: " << c.given;
  }
}

TEST(RootsText, StoredFormRoundTrip) {
  std::vector<BoundRoot> roots{root(kA, "Docs"), root(kB, "Ünïcödé \"q\"", AccessRight::read_only)};
  const std::string text = confine::roots_to_json(roots);
  EXPECT_EQ(text, "[{\"grantId\":\"" + kA + "\",\"label\":\"Docs\",\"right\":\"edit\"},{\"grantId\":\"" + kB +
                      "\",\"label\":\"Ünïcödé \\\"q\\\"\",\"right\":\"read_only\"}]");
  EXPECT_EQ(confine::parse_roots(text), roots);

  // Other forms a reader accepts: white space, unknown keys, the object form of the right, an
  // element as an array of its three values.
  auto read = confine::parse_roots(
      " [ {\"right\": {\"read_only\": null}, \"x\": [1], \"label\": \"L\", \"grantId\": \"g\"},"
      " [\"h\", \"M\", \"edit\"] ] ");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<BoundRoot>{root("g", "L", AccessRight::read_only), root("h", "M")}));

  const std::string six = (std::string("[") += repeat("{\"grantId\":\"g\",\"label\":\"l\",\"right\":\"edit\"},", 5)) +
                          "{\"grantId\":\"g\",\"label\":\"l\",\"right\":\"edit\"}]";
  for (std::string bad :
       {std::string("[]"), six, std::string("{}"), std::string(""),
        std::string("[{\"grantId\":\"g\",\"label\":\"l\"}]"),
        std::string("[{\"grantId\":\"g\",\"label\":\"l\",\"right\":\"Edit\"}]"),
        std::string("[{\"grantId\":\"g\",\"label\":\"l\",\"right\":{\"edit\":true}}]"),
        std::string("[{\"grantId\":\"g\",\"label\":\"l\",\"right\":{\"edit\":null,\"read_only\":null}}]"),
        std::string("[{\"grantId\":\"g\",\"grantId\":\"g\",\"label\":\"l\",\"right\":\"edit\"}]"),
        std::string("[{\"grantId\":1,\"label\":\"l\",\"right\":\"edit\"}]"),
        std::string("[{\"grantId\":\"g\",\"label\":\"l\",\"right\":\"edit\"}] x"), std::string("[[\"g\",\"l\"]]")}) {
    EXPECT_FALSE(confine::parse_roots(bad)) << bad;
  }
}

TEST_F(Roots, RefusalsComeInOrder) {
  std::vector<BoundRoot> six(6, root("not-a-grant", "/"));
  struct Case {
    std::string task;
    std::vector<BoundRoot> roots;
    const char* code;
    std::string message;
  } cases[] = {
      {"bad.task", {root(kA, "A")}, "bad_task", "That is not a task id."},
      {repeat("t", 81), {root(kA, "A")}, "bad_task", "That is not a task id."},
      {"t1", six, "too_many_roots", "A chat can use up to 5 folders."},
      {"t1", {}, "invalid", "Choose at least one folder."},
      {"t1",
       {root(kA, "a/b")},
       "invalid",
       "Use a folder name of 1 to 255 characters, without slashes or control characters."},
      {"t1",
       {root(kA, "Docs"), root(kB, " DOCS ")},
       "duplicate_label",
       "Each folder in this chat needs a different name."},
      {"t1",
       {root(kA, "A"), root(kMissing, "M")},
       "no_grant",
       "This folder is not available to Talvenmir. Choose it again."},
      {"t1",
       {root(kA, "A"), root(kInner, "Inner")},
       "nested_root",
       "This folder is inside another folder in this chat (or contains one)."},
      {"t1",
       {root(kInner, "Inner"), root(kA, "A")},
       "nested_root",
       "This folder is inside another folder in this chat (or contains one)."},
      {"t1",
       {root(kA, "A"), root(kSameAsA, "Again")},
       "nested_root",
       "This folder is inside another folder in this chat (or contains one)."},
  };
  for (const auto& c : cases) {
    auto r = bind(c.task, c.roots);
    ASSERT_FALSE(r) << c.code;
    EXPECT_STREQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(tasks)) << "a failed bind writes nothing";

  // Lower-casing, not case folding: these two differ.
  ASSERT_TRUE(bind("t2", {root(kA, "Straße"), root(kB, "STRASSE")}));
}

TEST_F(Roots, StoresSortedAndOnlyAdds) {
  ASSERT_TRUE(bind("t1", {root(kC, "  Code  "), root(kA, "Docs", AccessRight::read_only)}));
  EXPECT_EQ(read_file(roots_file("t1")),
            confine::roots_to_json({root(kA, "Docs", AccessRight::read_only), root(kC, "Code")}));

  // Binding the stored roots again, in any order, leaves the file alone.
  struct stat before {};
  ASSERT_EQ(::stat(roots_file("t1").c_str(), &before), 0);
  ASSERT_TRUE(bind("t1", {root(kC, "Code"), root(kA, "Docs", AccessRight::read_only)}));
  ASSERT_TRUE(bind("t1", {root(kA, "Docs", AccessRight::read_only), root(kC, "Code")}));
  struct stat after {};
  ASSERT_EQ(::stat(roots_file("t1").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Stored roots cannot change: a right, a missing root, a label with other spacing.
  const std::string changed = "The existing folders for this chat cannot change.";
  for (const auto& roots :
       {std::vector<BoundRoot>{root(kA, "Docs"), root(kC, "Code")}, std::vector<BoundRoot>{root(kC, "Code")},
        std::vector<BoundRoot>{root(kA, "Docs", AccessRight::read_only), root(kC, " Code")}}) {
    auto r = bind("t1", roots);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, "roots_changed");
    EXPECT_EQ(r.error().message, changed);
  }

  // Additions are fine, up to five.
  ASSERT_TRUE(bind("t1", {root(kA, "Docs", AccessRight::read_only), root(kC, "Code"), root(kB, "Books")}));
  EXPECT_EQ(stored("t1")->size(), 3u);
  EXPECT_EQ((*stored("t1"))[1], root(kB, "Books"));
}

TEST_F(Roots, ASixthRootIsTooMany) {
  std::vector<std::string> ids;
  std::vector<BoundRoot> five;
  GrantMap grants = bridge->grants();
  for (int i = 0; i < 6; ++i) {
    std::string dir = tmp / (std::string("f") += std::to_string(i));
    fs::create_directories(dir);
    std::string id(32, static_cast<char>('0' + i));
    grants[id] = grant_of(dir);
    ids.push_back(id);
  }
  bridge = std::make_unique<Bridge>(bridge->grants_file, grants, bridge->undo_root, fsops::journal_folder);
  for (int i = 0; i < 5; ++i) five.push_back(root(ids[i], std::string("F") += std::to_string(i)));
  ASSERT_TRUE(bind("t1", five));
  auto six = five;
  six.push_back(root(ids[5], "F5"));
  auto r = bind("t1", six);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().code, "too_many_roots");
}

TEST_F(Roots, AJournalKeepsItsFolderEditable) {
  journal_in("t1", kA);
  const std::string already = "The folders for this chat have already been set.";
  for (const auto& roots :
       {std::vector<BoundRoot>{root(kB, "B")}, std::vector<BoundRoot>{root(kA, "A", AccessRight::read_only)}}) {
    auto r = bind("t1", roots);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, "roots_changed");
    EXPECT_EQ(r.error().message, already);
  }
  EXPECT_TRUE(bind("t1", {root(kA, "A"), root(kB, "B", AccessRight::read_only)}));
  journal_in("t2", kA);
  EXPECT_TRUE(bind("t2", {root(kA, "A")}));

  // An unreadable journal stops the bind.
  fs::create_directories(bridge->undo_root + "/t3");
  write_file(bridge->undo_root + "/t3/journal.json", "{");
  auto r = bind("t3", {root(kA, "A")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError("io", "The journal could not be read."));
}

TEST_F(Roots, UnreadableRootsBlockTheTask) {
  for (const std::string& content : {std::string("[]"), std::string("not json")}) {
    fs::create_directories(tasks + "/t1");
    write_file(roots_file("t1"), content);
    const BridgeError unreadable("invalid", "The folders for this chat could not be read.");
    EXPECT_EQ(bind("t1", {root(kA, "A")}).error(), unreadable);
    EXPECT_EQ(confine::check_task_right(tasks, "t1", kA, Use::Read).error(), unreadable);
    EXPECT_EQ(confine::read_roots(tasks, "t1").error(), unreadable);
  }
}

TEST_F(Roots, TheTaskGate) {
  ASSERT_TRUE(bind("t1", {root(kA, "A"), root(kB, "B", AccessRight::read_only)}));
  struct Case {
    std::string task, grant;
    Use use;
    const char* code;  // nullptr: passes
  } cases[] = {
      {"t1", kA, Use::Edit, nullptr},
      {"t1", kA, Use::Read, nullptr},
      {"t1", kB, Use::Read, nullptr},
      {"t1", kB, Use::Edit, "read_only_folder"},
      {"t1", kC, Use::Read, "not_in_task"},
      {"t1", kA.substr(0, 31) + "A", Use::Read, "not_in_task"},  // compared byte for byte
      {"free", kC, Use::Edit, nullptr},                          // a task without roots
      {"free", "anything", Use::Read, nullptr},
      {"a/b", kA, Use::Read, "bad_task"},
  };
  for (const auto& c : cases) {
    auto r = confine::check_task_right(tasks, c.task, c.grant, c.use);
    if (!c.code) {
      EXPECT_TRUE(r) << c.task << " " << c.grant;
    } else {
      ASSERT_FALSE(r) << c.code;
      EXPECT_STREQ(r.error().code, c.code);
    }
  }
  EXPECT_EQ(confine::check_task_right(tasks, "t1", kC, Use::Read).error().message,
            "This folder isn't part of this chat.");
  EXPECT_EQ(confine::check_task_right(tasks, "t1", kB, Use::Edit).error().message,
            "This folder is read only in this chat.");
}
