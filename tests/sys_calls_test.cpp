// The system calls on text: a name is never cut short at a NUL into another file's name.
#include "util/sys_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kNul("\0", 1);

// Given "<dir>/a" followed by a NUL and more, the C interface would act on "<dir>/a".
TEST(SysCalls, ANameWithANulIsRefusedAndTouchesNothing) {
  TempDir tmp;
  const std::string a = tmp / "a";
  write_file(a, "kept");
  const std::string cut = a + kNul + "b";
  const sys::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const std::string name_cut = "a" + kNul + "b";

  EXPECT_EQ(sys::unlink(cut).error(), EINVAL);
  EXPECT_EQ(sys::unlinkat(dir.get(), name_cut, 0).error(), EINVAL);
  EXPECT_EQ(sys::open(cut, O_RDONLY).error(), EINVAL);
  EXPECT_EQ(sys::openat(dir.get(), name_cut, O_WRONLY | O_TRUNC).error(), EINVAL);
  EXPECT_EQ(sys::stat(cut).error(), EINVAL);
  EXPECT_EQ(sys::lstat(cut).error(), EINVAL);
  EXPECT_EQ(sys::fstatat(dir.get(), name_cut, 0).error(), EINVAL);
  EXPECT_EQ(sys::rename(cut, tmp / "c").error(), EINVAL);
  EXPECT_EQ(sys::rename(tmp / "c", cut).error(), EINVAL);
  EXPECT_EQ(sys::renameat(dir.get(), name_cut, dir.get(), "c").error(), EINVAL);
  EXPECT_EQ(sys::linkat(dir.get(), "a", dir.get(), name_cut, 0).error(), EINVAL);
  EXPECT_EQ(sys::chmod(cut, 0).error(), EINVAL);
  EXPECT_EQ(sys::mkdir(cut, 0700).error(), EINVAL);
  EXPECT_EQ(sys::readlinkat(dir.get(), name_cut).error(), EINVAL);
  EXPECT_EQ(sys::access(cut, F_OK).error(), EINVAL);
  EXPECT_EQ(sys::statvfs(cut).error(), EINVAL);
  // Cut at the NUL, the pattern would still be one mkdtemp takes.
  EXPECT_EQ(sys::mkdtemp(tmp / ("d-XXXXXX" + kNul + "-XXXXXX")).error(), EINVAL);
  EXPECT_EQ(read_file(a), "kept");
  EXPECT_FALSE(fs::exists(tmp / "c"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1) << "only a is there";
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST(SysCalls, ANameLongerThanTheSystemTakesIsRefused) {
  std::string longest = "/nonexistent";
  while (longest.size() + 2 <= PATH_MAX - 1) longest += "/a";
  ASSERT_LT(longest.size(), static_cast<std::size_t>(PATH_MAX));
  EXPECT_EQ(sys::stat(longest + std::string(PATH_MAX - longest.size(), 'a')).error(), ENAMETOOLONG);
  // One the system takes whole goes to it and fails as the system says.
  EXPECT_EQ(sys::stat(longest).error(), ENOENT);
}

// The answers are the system's: a value, or the errno of the failure.
TEST(SysCalls, AnswerWhatTheSystemDid) {
  TempDir tmp;
  const sys::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ASSERT_TRUE(sys::mkdirat(dir.get(), "sub", 0700));
  EXPECT_EQ(sys::mkdirat(dir.get(), "sub", 0700).error(), EEXIST);
  {
    auto f = sys::openat(dir.get(), "sub/f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f->get(), "xyz", 3), 3);
  }
  auto st = sys::fstatat(dir.get(), "sub/f", AT_SYMLINK_NOFOLLOW);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 3);
  EXPECT_EQ(st->st_mode & 07777, 0600u);

  ASSERT_TRUE(sys::symlinkat("sub/f", dir.get(), "link"));
  EXPECT_EQ(sys::readlinkat(dir.get(), "link"), "sub/f");
  EXPECT_TRUE(S_ISLNK(sys::lstat(tmp / "link")->st_mode));
  EXPECT_TRUE(S_ISREG(sys::stat(tmp / "link")->st_mode));

  EXPECT_EQ(sys::renameat(dir.get(), "link", dir.get(), "sub/f", RENAME_NOREPLACE).error(), EEXIST);
  ASSERT_TRUE(sys::renameat(dir.get(), "link", dir.get(), "link2"));
  ASSERT_TRUE(sys::rename(tmp / "link2", tmp / "link3"));
  ASSERT_TRUE(sys::linkat(dir.get(), "sub/f", dir.get(), "hard", 0));
  ASSERT_TRUE(sys::chmod(tmp / "hard", 0640));
  EXPECT_EQ(sys::stat(tmp / "sub/f")->st_mode & 07777, 0640u);
  ASSERT_TRUE(sys::unlink(tmp / "hard"));
  ASSERT_TRUE(sys::unlinkat(dir.get(), "link3", 0));
  EXPECT_EQ(sys::unlinkat(dir.get(), "sub", AT_REMOVEDIR).error(), ENOTEMPTY);
  ASSERT_TRUE(sys::unlink(tmp / "sub/f"));
  ASSERT_TRUE(sys::rmdir(tmp / "sub"));
  EXPECT_EQ(sys::open(tmp / "sub", O_RDONLY).error(), ENOENT);
  ASSERT_TRUE(sys::mkdir(tmp / "made", 0700));
  EXPECT_TRUE(fs::is_directory(tmp / "made"));

  EXPECT_TRUE(sys::access(tmp / "made", W_OK));
  EXPECT_EQ(sys::access(tmp / "sub", F_OK).error(), ENOENT);
  struct statvfs direct {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &direct), 0);
  auto vfs = sys::statvfs(tmp / "made");
  ASSERT_TRUE(vfs);
  EXPECT_EQ(vfs->f_fsid, direct.f_fsid);
  EXPECT_EQ(sys::statvfs(tmp / "sub").error(), ENOENT);
}

// Each call makes a folder of its own and names it; the pattern's last six characters are what
// changes.
TEST(SysCalls, MakeAFreshFolderFromAPattern) {
  TempDir tmp;
  const std::string pattern = tmp / ".in-XXXXXX";
  const auto one = sys::mkdtemp(pattern);
  const auto two = sys::mkdtemp(pattern);
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_NE(*one, *two);
  for (const std::string& made : {*one, *two}) {
    EXPECT_EQ(made.size(), pattern.size());
    EXPECT_TRUE(made.starts_with(tmp / ".in-")) << made;
    EXPECT_FALSE(made.ends_with("XXXXXX")) << made;
    EXPECT_TRUE(fs::is_directory(made)) << made;
  }
  EXPECT_FALSE(fs::exists(pattern));

  EXPECT_EQ(sys::mkdtemp(tmp / ".in-XXXXX").error(), EINVAL) << "five are too few";
  EXPECT_EQ(sys::mkdtemp(tmp / "missing/.in-XXXXXX").error(), ENOENT);
}

}  // namespace
