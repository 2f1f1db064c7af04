#include "util/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

using testing::ElementsAre;
using testing_support::TempDir;
using testing_support::write_file;

void mkdir_p(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0) << p; }

std::string kind_name(walk::Kind k) {
  switch (k) {
    case walk::Kind::Dir: return "d";
    case walk::Kind::File: return "f";
    case walk::Kind::Link: return "l";
    case walk::Kind::Other: return "o";
    case walk::Kind::Error: return "e";
  }
  return "?";
}

// "kind:rel" for every entry, the root as "d:".
std::vector<std::string> walk_all(const std::string& root, const std::vector<std::string>& skip = {}) {
  std::vector<std::string> out;
  walk::Walker w(root);
  while (w.next()) {
    out.push_back(kind_name(w.kind()) + ":" + std::string(w.rel()));
    for (const auto& s : skip) {
      if (w.rel() == s) w.skip();
    }
  }
  return out;
}

TEST(Walk, DepthFirstInByteOrderOfNames) {
  TempDir t;
  mkdir_p(t / "a");
  mkdir_p(t / "B");
  mkdir_p(t / "a/z");
  write_file(t / "a/z/deep.txt", "x");
  write_file(t / "a/y.txt", "x");
  write_file(t / "a.txt", "x");
  write_file(t / "B/c", "x");
  write_file(t / "_", "x");
  // B (0x42) < _ (0x5f) < a < a.txt; a folder's contents come before its next sibling.
  EXPECT_THAT(walk_all(t.path()),
              ElementsAre("d:", "d:B", "f:B/c", "f:_", "d:a", "f:a/y.txt", "d:a/z", "f:a/z/deep.txt", "f:a.txt"));
}

TEST(Walk, EntryFieldsAndDescriptors) {
  TempDir t;
  mkdir_p(t / "sub");
  write_file(t / "sub/f.txt", "hello");
  walk::Walker w(t.path());
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.depth(), 0u);
  EXPECT_EQ(w.path(), t.path());
  EXPECT_EQ(w.parent_fd(), -1);
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.name(), "sub");
  EXPECT_EQ(w.depth(), 1u);
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.name(), "f.txt");
  EXPECT_EQ(w.rel(), "sub/f.txt");
  EXPECT_EQ(w.path(), t / "sub/f.txt");
  EXPECT_EQ(w.depth(), 2u);
  // The parent descriptor opens the entry by its name.
  int fd = ::openat(w.parent_fd(), std::string(w.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
  ::close(fd);
  EXPECT_FALSE(w.next());
}

TEST(Walk, LinksAreReportedNotFollowed) {
  TempDir t;
  mkdir_p(t / "real");
  write_file(t / "real/x", "x");
  ASSERT_EQ(::symlink("real", (t / "link").c_str()), 0);
  ASSERT_EQ(::symlink("real/x", (t / "xlink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (t / "dangling").c_str()), 0);
  EXPECT_THAT(walk_all(t.path()), ElementsAre("d:", "l:dangling", "l:link", "d:real", "f:real/x", "l:xlink"));
}

TEST(Walk, SkipLeavesAFoldersContents) {
  TempDir t;
  mkdir_p(t / "a");
  mkdir_p(t / "a/b");
  write_file(t / "a/b/c", "x");
  write_file(t / "a/d", "x");
  write_file(t / "e", "x");
  EXPECT_THAT(walk_all(t.path(), {"a/b"}), ElementsAre("d:", "d:a", "d:a/b", "f:a/d", "f:e"));
  EXPECT_THAT(walk_all(t.path(), {""}), ElementsAre("d:"));
}

TEST(Walk, OtherKindsAndEmptyFolders) {
  TempDir t;
  mkdir_p(t / "empty");
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  EXPECT_THAT(walk_all(t.path()), ElementsAre("d:", "d:empty", "o:pipe"));
}

TEST(Walk, FoldersOnAnotherDeviceAreNotEntered) {
  TempDir t;
  write_file(t / "x", "x");
  struct stat st {};
  ASSERT_EQ(::stat(t.path().c_str(), &st), 0);
  walk::Walker w(t.path(), st.st_dev + 1);
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.kind(), walk::Kind::Dir);
  EXPECT_FALSE(w.next());
}

TEST(Walk, ARootThatIsNoLongerTheSameFolderIsNotEntered) {
  TempDir t;
  write_file(t / "x", "x");
  struct stat st {};
  ASSERT_EQ(::stat(t.path().c_str(), &st), 0);
  walk::Walker same(t.path(), st.st_dev, st.st_ino);
  ASSERT_TRUE(same.next());
  EXPECT_TRUE(same.next());
  walk::Walker other(t.path(), st.st_dev, st.st_ino + 1);
  ASSERT_TRUE(other.next());
  EXPECT_FALSE(other.next());
}

TEST(Walk, MissingRootIsOneError) {
  TempDir t;
  walk::Walker w(t / "gone");
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.kind(), walk::Kind::Error);
  EXPECT_EQ(w.error(), ENOENT);
  EXPECT_FALSE(w.next());
}

TEST(Walk, AFileAsRootIsOneEntry) {
  TempDir t;
  write_file(t / "f", "x");
  EXPECT_THAT(walk_all(t / "f"), ElementsAre("f:"));
}

TEST(Walk, AFolderThatVanishesIsAnErrorAndTheWalkGoesOn) {
  TempDir t;
  mkdir_p(t / "a");
  mkdir_p(t / "b");
  write_file(t / "c", "x");
  walk::Walker w(t.path());
  std::vector<std::string> seen;
  while (w.next()) {
    seen.push_back(kind_name(w.kind()) + ":" + std::string(w.rel()));
    if (w.rel() == "a") {
      ASSERT_EQ(::rmdir((t / "b").c_str()), 0);
    }
  }
  EXPECT_THAT(seen, ElementsAre("d:", "d:a", "d:b", "e:b", "f:c"));
}

TEST(Walk, DeepTreesNeedNoRecursion) {
  TempDir t;
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  constexpr int kLevels = 300;
  const std::string name = "d";
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0777), 0);
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(sub, 0);
    fd = sub;
  }
  int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(f, 0);
  ::close(f);
  ::close(fd);
  walk::Walker w(t.path());
  std::uint32_t max_depth = 0;
  bool leaf = false;
  while (w.next()) {
    max_depth = std::max(max_depth, w.depth());
    if (w.name() == "leaf") {
      leaf = w.kind() == walk::Kind::File;
    }
  }
  EXPECT_EQ(max_depth, static_cast<std::uint32_t>(kLevels + 1));
  EXPECT_TRUE(leaf);
}

}  // namespace

// By path: every name but "." and "..", and the errno value of a folder that cannot be listed.
TEST(ReadDir, ByPathListsNamesOrAnswersErrno) {
  TempDir tmp;
  mkdir_p(tmp / "d");
  write_file(tmp / "d/a", "x");
  mkdir_p(tmp / "d/sub");
  ASSERT_EQ(::symlink("a", (tmp / "d/link").c_str()), 0);
  std::vector<walk::DirItem> items = {{"stale", DT_REG}};
  EXPECT_EQ(walk::read_dir(tmp / "d", items), std::nullopt);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.name);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("a", "link", "sub"));
  EXPECT_EQ(walk::read_dir(tmp / "missing", items), ENOENT);
  EXPECT_EQ(walk::read_dir(tmp / "d/a", items), ENOTDIR);
}

TEST(RealPath, ResolvesLinksAndDots) {
  TempDir tmp;
  mkdir_p(tmp / "d");
  ASSERT_EQ(::symlink("d", (tmp / "to-d").c_str()), 0);
  const auto real_tmp = sys::real_path(tmp.path());
  ASSERT_TRUE(real_tmp);
  EXPECT_EQ(sys::real_path(tmp / "to-d/../d/."), *real_tmp + "/d");
  EXPECT_EQ(sys::real_path(tmp / "missing").error(), ENOENT);
  EXPECT_EQ(sys::real_path(std::string("/tmp\0x", 6)).error(), EINVAL);
}
