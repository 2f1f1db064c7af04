// Editing a file in place by one exact replacement, and copying files within and between folders.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "support/write_fixture.h"

using confine::AccessRight;
using confine::BoundRoot;

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class EditCopy : public WriteFixture {
 protected:
  Result<fsops::WriteResult> edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                                  const std::string& task = "task-1") {
    return fsops::edit_text(*bridge, kProj, task, path, old_text, new_text);
  }
  Result<fsops::WriteResult> copy(const std::string& from, const std::string& to, const std::string& from_grant = kProj,
                                  const std::string& to_grant = kProj, const std::string& task = "task-1") {
    return fsops::copy_file(*bridge, task, from_grant, from, to_grant, to);
  }
  std::string other(const std::string& rel) const { return tmp / ("other/" + rel); }
  static void sized(const std::string& path, std::uint64_t size) {
    write_file(path, "");
    fs::resize_file(path, size);
  }
  std::size_t entries() const {
    auto j = journal();
    return j ? j->entries.size() : 0;
  }
};

fsops::Sig sig_at(const std::string& path) { return *fsops::sig_of(path); }

}  // namespace

TEST_F(EditCopy, EditRefusalsInTheirOrder) {
  fs::create_directories(in("docs"));
  write_file(in("report.pdf"), "plain words");
  write_file(in("binary.pdf"), std::string("a\0b", 3));  // the kind is judged before the content
  sized(in("huge.txt"), fsops::kMaxEditBytes + 1);       // all zero bytes: too large comes first
  write_file(in("nul.txt"), std::string(100, 'x') + std::string(1, '\0') + "old");
  write_file(in("latin1.txt"), "caf\xe9 old");
  write_file(in("plain.txt"), "one old two");
  write_file(in("twice.txt"), "old and old");
  write_file(in("empty.txt"), "");

  struct Case {
    std::string path, old_text;
    const char* code;
    std::string message;
  } cases[] = {
      {"missing.txt", "", "invalid", "edit_file needs the exact text to replace as `old`."},
      {"docs", "old", "is_folder", "docs is a folder. Use list_folder to see what is in it."},
      {"missing.txt", "old", "not_found", "Not found: missing.txt."},
      {"report.pdf", "plain", "not_text", "Only text files can be edited in place. Write a new file instead."},
      {"binary.pdf", "a", "not_text", "Only text files can be edited in place. Write a new file instead."},
      {"huge.txt", "old", "too_large", "The file is too large to edit."},
      {"nul.txt", "old", "binary", "This is a binary file, which cannot be edited as text."},
      {"latin1.txt", "old", "not_utf8", "This file is not UTF-8 text, so it cannot be edited in place."},
      {"plain.txt", "OLD", "text_not_found", "not found: the text to replace does not appear in plain.txt."},
      {"empty.txt", "x", "text_not_found", "not found: the text to replace does not appear in empty.txt."},
      {"twice.txt", "old", "not_unique",
       "not unique: the text to replace appears more than once in twice.txt. Include more of the surrounding text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.old_text);
    auto r = edit(c.path, c.old_text, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BridgeError(c.code, c.message));
  }
  EXPECT_EQ(read_file(in("twice.txt")), "old and old");
  EXPECT_FALSE(journal());
}

TEST_F(EditCopy, OneReplacementRecordedWithItsSnapshot) {
  fs::create_directories(in("notes"));
  write_file(in("notes/todo.md"), "- buy milk\n- call Ann\n");
  auto r = edit("notes/todo.md", "call Ann", "call Ben");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (fsops::WriteResult{true, 22}));
  EXPECT_EQ(read_file(in("notes/todo.md")), "- buy milk\n- call Ben\n");

  auto j = journal();
  ASSERT_EQ(j->entries.size(), 1u);
  const auto& e = std::get<fsops::entry::Replace>(j->entries[0]);
  EXPECT_EQ(e.grant_id, kProj);
  EXPECT_EQ(e.path, "notes/todo.md");
  EXPECT_EQ(e.after, sig_at(in("notes/todo.md")));
  ASSERT_TRUE(e.snapshot);
  EXPECT_EQ(read_file(*fsops::snapshot_path(bridge->undo_root, "task-1", *e.snapshot)), "- buy milk\n- call Ann\n");
  EXPECT_TRUE(temporaries(proj.path).empty());
}

TEST_F(EditCopy, ReplacementEdges) {
  // The overlapping second "aa" is not another occurrence.
  write_file(in("a.txt"), "aaa");
  ASSERT_TRUE(edit("a.txt", "aa", "b"));
  EXPECT_EQ(read_file(in("a.txt")), "ba");

  // Same text in and out still rewrites and records.
  write_file(in("same.txt"), "keep");
  ASSERT_TRUE(edit("same.txt", "keep", "keep"));
  EXPECT_EQ(read_file(in("same.txt")), "keep");

  // No extension, a byte order mark, and a NUL past the first 8,000 bytes are all fine.
  write_file(in("Makefile"),
             "\xef\xbb\xbf"
             "all: build\n" +
                 std::string(8'000, ' ') + std::string(1, '\0'));
  ASSERT_TRUE(edit("Makefile", "build", "test"));
  EXPECT_TRUE(read_file(in("Makefile"))
                  .starts_with("\xef\xbb\xbf"
                               "all: test\n"));

  // Through a link inside the folder, the file it points to changes.
  write_file(in("real.txt"), "via link");
  fs::create_symlink("real.txt", in("alias.txt"));
  ASSERT_TRUE(edit("alias.txt", "via", "through a"));
  EXPECT_EQ(read_file(in("real.txt")), "through a link");
  EXPECT_TRUE(fs::is_symlink(in("alias.txt")));
  EXPECT_EQ(entries(), 4u);
}

TEST_F(EditCopy, EditAtTheSizeLimit) {
  std::string content(fsops::kMaxEditBytes, 'x');
  content.replace(content.size() - 3, 3, "END");
  write_file(in("limit.txt"), content);
  auto r = edit("limit.txt", "xEND", "yEND");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bytes, fsops::kMaxEditBytes);
  // Too large to keep for undo, so the entry has no snapshot; the edit goes ahead anyway.
  EXPECT_FALSE(std::get<fsops::entry::Replace>(journal()->entries[0]).snapshot);
}

TEST_F(EditCopy, EditNeedsTheEditRight) {
  write_file(in("a.txt"), "old");
  bind("task-2", {BoundRoot{kProj, "Proj", AccessRight::read_only}});
  auto r = edit("a.txt", "old", "new", "task-2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::string_view("read_only_folder"));
  // The right is judged before the old text is looked at.
  r = edit("a.txt", "", "new", "task-2");
  EXPECT_EQ(r.error().code, std::string_view("read_only_folder"));
  EXPECT_EQ(read_file(in("a.txt")), "old");
}

TEST_F(EditCopy, CopyWithinAFolder) {
  write_file(in("a.txt"), "alpha");
  auto r = copy("a.txt", "copies/b.txt");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (fsops::WriteResult{false, 5}));
  EXPECT_EQ(read_file(in("copies/b.txt")), "alpha");
  EXPECT_EQ(read_file(in("a.txt")), "alpha");
  auto j = journal();
  ASSERT_EQ(j->entries.size(), 1u);
  EXPECT_EQ(j->entries[0],
            fsops::Entry(fsops::entry::Create{kProj, "copies/b.txt", {"copies"}, sig_at(in("copies/b.txt"))}));

  // Over an existing file: replaced, with the old content kept.
  write_file(in("c.txt"), "old c");
  r = copy("a.txt", "c.txt");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->replaced);
  EXPECT_EQ(read_file(in("c.txt")), "alpha");
  j = journal();
  const auto& e = std::get<fsops::entry::Replace>(j->entries[1]);
  ASSERT_TRUE(e.snapshot);
  EXPECT_EQ(read_file(*fsops::snapshot_path(bridge->undo_root, "task-1", *e.snapshot)), "old c");
}

TEST_F(EditCopy, CopyBetweenTwoFoldersOfOneTask) {
  write_file(in("src.txt"), "from proj");
  write_file(other("theirs.txt"), "from other");
  bind("task-2", {BoundRoot{kProj, "Proj", AccessRight::read_only}, BoundRoot{kOther, "Other", AccessRight::edit}});

  auto r = copy("src.txt", "got/src.txt", kProj, kOther, "task-2");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(other("got/src.txt")), "from proj");
  auto j = journal("task-2");
  ASSERT_EQ(j->entries.size(), 1u);
  const auto& e = std::get<fsops::entry::Create>(j->entries[0]);
  EXPECT_EQ(e.grant_id, kOther);
  EXPECT_EQ(e.path, "got/src.txt");

  // Into the folder that is read only for the task: refused, nothing written.
  r = copy("theirs.txt", "theirs.txt", kOther, kProj, "task-2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::string_view("read_only_folder"));
  EXPECT_FALSE(fs::exists(in("theirs.txt")));
  // From a folder that is not the task's at all.
  bind("task-3", {BoundRoot{kOther, "Other", AccessRight::edit}});
  r = copy("src.txt", "x.txt", kProj, kOther, "task-3");
  EXPECT_EQ(r.error().code, std::string_view("not_in_task"));
}

TEST_F(EditCopy, CopyOntoItself) {
  write_file(in("a.txt"), "alpha");
  fs::create_symlink("a.txt", in("link.txt"));
  for (const std::string to : {"a.txt", "./a.txt", "link.txt"}) {
    SCOPED_TRACE(to);
    auto r = copy("a.txt", to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BridgeError("same", "The source and the destination are the same path."));
  }
  EXPECT_FALSE(journal());
}

TEST_F(EditCopy, CopySizeLimits) {
  sized(in("huge.bin"), fsops::kMaxCopyBytes + 1);
  auto r = copy("huge.bin", "huge2.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError("too_large", "The file is too large to copy."));
  EXPECT_FALSE(fs::exists(in("huge2.bin")));

  // A destination whose old content cannot be kept for undo is left alone.
  write_file(in("small.txt"), "new");
  sized(in("big.bin"), fsops::kSnapshotFileLimit + 1);
  r = copy("small.txt", "big.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            BridgeError("undo_unavailable", "This file cannot be kept for Undo. Copy to a new file name instead."));
  EXPECT_EQ(fs::file_size(in("big.bin")), fsops::kSnapshotFileLimit + 1);
  EXPECT_FALSE(journal());
  EXPECT_TRUE(temporaries(proj.path).empty());
}

TEST_F(EditCopy, CopyRefusesWhatIsNotAFile) {
  fs::create_directories(in("docs"));
  ::mkfifo(in("pipe").c_str(), 0600);
  auto r = copy("docs", "docs2");
  EXPECT_EQ(r.error().code, std::string_view("is_folder"));
  r = copy("pipe", "pipe2");
  EXPECT_EQ(r.error(), BridgeError("not_regular", "pipe is not a regular file."));
  r = copy("nothing.txt", "x.txt");
  EXPECT_EQ(r.error(), BridgeError("not_found", "Not found: nothing.txt."));
}
