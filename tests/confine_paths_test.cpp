#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

using confine::ConfinedPath;
using confine::GrantedFolder;

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const char* kLink = "That path goes through a link that leads outside the chosen folder, so it cannot be used.";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A granted folder "proj" with a sibling "proj-secret" and an "outside" folder next to it.
class Confined : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "proj/docs");
    fs::create_directories(tmp / "proj-secret");
    fs::create_directories(tmp / "outside");
    write_file(tmp / "proj/report.txt", "report");
    write_file(tmp / "proj/docs/a.md", "alpha");
    write_file(tmp / "proj-secret/key.txt", "secret");
    write_file(tmp / "outside/secret.txt", "secret");
    auto g = confine::check_folder(tmp / "proj");
    ASSERT_TRUE(g);
    folder = *g;
  }

  std::string in(const std::string& rel) { return folder.path + "/" + rel; }

  Result<ConfinedPath> resolve(std::string_view text, confine::Resolve how = {}) {
    return confine::resolve_confined(folder, text, how);
  }

  // Resolves and opens; the content or the error.
  Result<std::string> read(std::string_view text) {
    auto p = resolve(text);
    if (!p) return std::unexpected(p.error());
    auto f = confine::open_confined_file(folder, *p);
    if (!f) return std::unexpected(f.error());
    return confine::read_limited(f->fd.get(), 1 << 20);
  }

  TempDir tmp;
  GrantedFolder folder;
};

}  // namespace

TEST_F(Confined, TextChecksInOrder) {
  struct Case {
    std::string text;
    const char* code;
    std::string message;
  } cases[] = {
      {repeat("a", 1025), "refused", "The path is too long (more than 1024 characters)."},
      {"a\tb", "refused", "The path contains a control character."},
      {"a\nb", "refused", "The path contains a control character."},
      {"a\x7f", "refused", "The path contains a control character."},
      {std::string("a\0b", 3), "refused", "The path contains a control character."},
      {"a\\..\\b", "refused", "Use / as the separator, never a backslash. Paths are relative to the chosen folder."},
      {"/", "refused", "The path must be relative to the chosen folder, not absolute."},
      {"~", "refused", "The path must be relative to the chosen folder, not absolute."},
      {"/etc/passwd", "refused", "The path must be relative to the chosen folder, not absolute."},
      {"~/.ssh/id_rsa", "refused", "The path must be relative to the chosen folder, not absolute."},
      {"~/a", "refused", "The path must be relative to the chosen folder, not absolute."},
      {"C:x", "refused", "The path must be relative to the chosen folder, not absolute."},
      {"..", "refused", "The path may not leave the chosen folder (no \"..\")."},
      {"../x", "refused", "The path may not leave the chosen folder (no \"..\")."},
      {"a/../b", "refused", "The path may not leave the chosen folder (no \"..\")."},
      {"a/..", "refused", "The path may not leave the chosen folder (no \"..\")."},
      {repeat("n", 256), "refused", "A name in the path is too long (more than 255 characters)."},
      {repeat("a/", 33), "refused", "The path is too deep (more than 32 levels)."},
      {"", "refused", "The path is empty."},
      {".", "refused", "The path is empty."},
      {"./", "refused", "The path is empty."},
      {".ssh/config", "sensitive", "Talvenmir skips this file to protect passwords and keys."},
      {"x/.env.local", "sensitive", "Talvenmir skips this file to protect passwords and keys."},
      {"keys/id_ed25519.pub", "sensitive", "Talvenmir skips this file to protect passwords and keys."},
      {".AWS/credentials", "sensitive", "Talvenmir skips this file to protect passwords and keys."},
      {"missing.txt", "not_found", "Not found: missing.txt."},
      {"a//b/./c/", "not_found", "Not found: a/b/c."},
      {"report.txt/x", "not_found", "Not found: report.txt/x (a part of it is a file)."},
      {"x/notes.env", "not_found", "Not found: x/notes.env."},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_STREQ(r.error().code, c.code) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST_F(Confined, LimitsCountCharactersNotBytes) {
  // Each case passes the text checks and ends as a path that is missing (allow_missing).
  const std::string e = "\xC3\xA9";                                         // é, two bytes
  std::string two_byte = repeat(repeat(e, 100) + "/", 10) + repeat(e, 14);  // 1,024 characters
  ASSERT_EQ(two_byte.size(), 2 * 1024u - 10);
  std::string ascii = repeat(repeat("a", 200) + "/", 5) + repeat("b", 19);  // 1,024 characters
  ASSERT_EQ(ascii.size(), 1024u);
  std::string cases[] = {
      ascii,
      two_byte,
      repeat("n", 255),
      repeat("a/", 31) + "a",  // 32 names
      "~notes/a",
      "...",
      "..a",
      "a\xC2\x85"
      "b",  // U+0085 is not a C0 control
  };
  for (const auto& c : cases) {
    auto r = resolve(c, confine::Resolve::AllowMissing);
    ASSERT_TRUE(r) << c.substr(0, 40) << ": " << r.error().message;
    EXPECT_FALSE(r->exists);
  }
}

TEST_F(Confined, ResolvesInsideTheFolder) {
  fs::create_directories(tmp / "proj/a/b/c");
  auto r = resolve("a//b/./c/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rel, "a/b/c");
  EXPECT_EQ(r->real, in("a/b/c"));
  EXPECT_EQ(r->abs, r->real);
  EXPECT_EQ(r->names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(r->exists);
  EXPECT_FALSE(r->is_link);

  auto root = resolve(".", confine::Resolve::AllowRoot);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->rel, ".");
  EXPECT_EQ(root->real, folder.path);
  EXPECT_EQ(root->abs, folder.path);
  ASSERT_TRUE(resolve("", confine::Resolve::AllowRoot));
}

TEST_F(Confined, AllowMissingListsFoldersToCreate) {
  fs::create_directories(tmp / "proj/a");
  auto r = resolve("a/b/c.txt", confine::Resolve::AllowMissing);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exists);
  EXPECT_EQ(r->missing, (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(r->real, in("a/b/c.txt"));
  EXPECT_EQ(r->abs, r->real);

  auto deep = resolve("x/y/z/f", confine::Resolve::AllowMissing);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->missing, (std::vector<std::string>{"x", "x/y", "x/y/z"}));
  auto one = resolve("new.txt", confine::Resolve::AllowMissing);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->missing.empty());
}

TEST_F(Confined, LinksInsideAreFollowed) {
  fs::create_symlink("docs/a.md", tmp / "proj/current");
  fs::create_symlink("docs", tmp / "proj/d");
  auto r = resolve("current");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_link);
  EXPECT_EQ(r->real, in("docs/a.md"));
  EXPECT_EQ(r->abs, in("current"));
  EXPECT_EQ(*read("current"), "alpha");

  auto through = resolve("d/a.md");
  ASSERT_TRUE(through);
  EXPECT_FALSE(through->is_link);
  EXPECT_EQ(through->real, in("docs/a.md"));
  EXPECT_EQ(through->abs, in("docs/a.md"));
}

// Links are followed by walking their text again from inside the folder: absolute targets that
// name the folder, by its own path or through another link, and relative ones that climb out and
// back in, all keep working.
TEST_F(Confined, EveryLinkThatStaysInsideIsFollowed) {
  fs::create_directory_symlink(tmp / "proj", tmp / "proj-alias");
  fs::create_symlink(in("docs/a.md"), tmp / "proj/abs_file");
  fs::create_symlink(in("docs"), tmp / "proj/abs_dir");
  fs::create_symlink(tmp / "proj-alias/docs/a.md", tmp / "proj/other_name");
  fs::create_symlink("../proj/docs/a.md", tmp / "proj/back_in");
  fs::create_symlink("docs/a.md", tmp / "proj/current");
  fs::create_symlink("current", tmp / "proj/chain");
  fs::create_symlink("..", tmp / "proj/docs/up");
  fs::create_symlink(".", tmp / "proj/here");
  struct Case {
    const char* text;
    std::string real;
  } cases[] = {
      {"abs_file", in("docs/a.md")},       {"abs_dir/a.md", in("docs/a.md")},
      {"other_name", in("docs/a.md")},     {"back_in", in("docs/a.md")},
      {"chain", in("docs/a.md")},          {"docs/up/report.txt", in("report.txt")},
      {"here/docs/a.md", in("docs/a.md")}, {"docs/up/docs/up/docs", in("docs")},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->real, c.real) << c.text;
    EXPECT_EQ(*sys::fd_path(r->fd.get()), c.real) << c.text;
  }
  EXPECT_EQ(*read("other_name"), "alpha");
  EXPECT_EQ(*read("docs/up/report.txt"), "report");
}

TEST_F(Confined, AttackCasesAreRefused) {
  fs::create_symlink(tmp / "outside/secret.txt", tmp / "proj/to_file");
  fs::create_symlink(tmp / "outside", tmp / "proj/to_dir");
  fs::create_symlink("nowhere", tmp / "proj/dangling");
  fs::create_symlink("loop2", tmp / "proj/loop1");
  fs::create_symlink("loop1", tmp / "proj/loop2");
  fs::create_symlink("../proj-secret/key.txt", tmp / "proj/sibling");
  fs::create_symlink("../proj-secret", tmp / "proj/sibling_dir");
  fs::create_symlink("..", tmp / "proj/up");
  fs::create_symlink("report.txt", tmp / "proj/not_a_dir");
  write_file(tmp / "proj/.env", "TOKEN=1");
  fs::create_symlink(".env", tmp / "proj/notes");
  struct Case {
    const char* text;
    bool allow_missing;
    const char* code;
    std::string message;
  } cases[] = {
      {"to_file", false, "refused", kLink},
      {"to_dir/secret.txt", false, "refused", kLink},
      {"to_dir/new.txt", true, "refused", kLink},
      {"dangling", false, "refused", kLink},
      {"dangling", true, "refused", kLink},  // never "write through a dangling link"
      {"loop1", false, "refused", kLink},
      {"sibling", false, "refused", kLink},
      {"sibling_dir/key.txt", false, "refused", kLink},
      {"up/proj-secret/key.txt", false, "refused", kLink},
      {"up", false, "refused", kLink},
      {"notes", false, "sensitive", "Talvenmir skips this file to protect passwords and keys."},
      {"not_a_dir/x", false, "not_found", "Not found: not_a_dir/x (a part of it is a file)."},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.text, c.allow_missing ? confine::Resolve::AllowMissing : confine::Resolve{});
    ASSERT_FALSE(r) << c.text;
    EXPECT_STREQ(r.error().code, c.code) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST_F(Confined, ALinkMovedSoItLeadsOutsideIsRefusedAtTheNextUse) {
  fs::create_directories(tmp / "proj/x/y");
  fs::create_symlink("../../report.txt", tmp / "proj/x/y/l");
  ASSERT_EQ(*read("x/y/l"), "report");
  fs::rename(tmp / "proj/x/y/l", tmp / "proj/l");  // now "../../report.txt" from proj/
  auto r = resolve("l");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kLink);
}

TEST_F(Confined, GrantedFolderInsideASecretFolderMakesEveryPathSensitive) {
  fs::create_directories(tmp / ".aws/project");
  write_file(tmp / ".aws/project/readme.md", "x");
  auto g = confine::check_folder(tmp / ".aws/project");
  ASSERT_TRUE(g);
  auto r = confine::resolve_confined(*g, "readme.md");
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().code, "sensitive");
  EXPECT_STREQ(confine::resolve_confined(*g, "", confine::Resolve::AllowRoot).error().code, "sensitive");
}

TEST_F(Confined, AnotherFileSystemInsideTheFolder) {
  auto dev = confine::check_folder("/dev");
  struct stat shm {};
  if (!dev || ::stat("/dev/shm", &shm) != 0 || static_cast<std::uint64_t>(shm.st_dev) == dev->dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  auto r = confine::resolve_confined(*dev, "shm/x", confine::Resolve::AllowMissing);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().code, "refused");
  EXPECT_EQ(r.error().message, "That path is on another disk, outside the chosen folder.");
}

TEST_F(Confined, OpeningChecksTheKind) {
  auto dir = resolve("docs");
  ASSERT_TRUE(dir);
  auto f = confine::open_confined_file(folder, *dir);
  ASSERT_FALSE(f);
  EXPECT_STREQ(f.error().code, "is_folder");
  EXPECT_EQ(f.error().message, "docs is a folder. Use list_folder to see what is in it.");

  // A named pipe with no writer: refused, and nothing waits for a writer.
  ASSERT_EQ(::mkfifo(in("pipe").c_str(), 0600), 0);
  auto p = resolve("pipe");
  ASSERT_TRUE(p);
  auto pf = confine::open_confined_file(folder, *p);
  ASSERT_FALSE(pf);
  EXPECT_STREQ(pf.error().code, "not_regular");
  EXPECT_EQ(pf.error().message, "pipe is not a regular file.");

  auto reg = fsops::open_regular(folder, in("pipe"));
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message, "This is not a regular file.");
  auto regdir = fsops::open_regular(folder, in("docs"));
  ASSERT_FALSE(regdir);
  EXPECT_STREQ(regdir.error().code, "is_folder");
  EXPECT_EQ(regdir.error().message, "This is a folder. Use list_folder to see what is in it.");
  auto missing = fsops::open_regular(folder, in("gone.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), BridgeError("not_found", "Not found."));
  auto ok = fsops::open_regular(folder, in("docs/a.md"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*confine::read_limited(ok->fd.get(), 100), "alpha");
}

TEST_F(Confined, AFolderSwappedForALinkAfterTheWalkIsNotFollowedAtOpen) {
  fs::create_directories(tmp / "proj/a");
  write_file(tmp / "proj/a/f.txt", "inside");
  write_file(tmp / "outside/f.txt", "outside");
  auto p = resolve("a/f.txt");
  ASSERT_TRUE(p);
  fs::rename(tmp / "proj/a", tmp / "proj/a-old");
  fs::create_symlink(tmp / "outside", tmp / "proj/a");
  // What is opened is the file the walk reached, wherever it now lies in the folder.
  auto f = confine::open_confined_file(folder, *p);
  ASSERT_TRUE(f);
  EXPECT_EQ(*confine::read_limited(f->fd.get(), 100), "inside");

  // Moved out of the folder since: refused.
  fs::rename(tmp / "proj/a-old/f.txt", tmp / "outside/moved.txt");
  auto moved = confine::open_confined_file(folder, *p);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), BridgeError("refused", "The opened file is outside the chosen folder."));
}

TEST_F(Confined, AFinalNameSwappedForALinkIsNotFollowed) {
  auto p = resolve("report.txt");
  ASSERT_TRUE(p);
  fs::remove(tmp / "proj/report.txt");
  fs::create_symlink(tmp / "outside/secret.txt", tmp / "proj/report.txt");
  auto f = confine::open_confined_file(folder, *p);
  ASSERT_FALSE(f);
  EXPECT_STREQ(f.error().code, "not_found");  // the file resolved is gone; the link is not looked at
}

TEST_F(Confined, TheGrantedFolderReplacedDuringAnOperation) {
  auto p = resolve("report.txt");
  ASSERT_TRUE(p);
  auto f = confine::open_confined_file(folder, *p);
  ASSERT_TRUE(f);
  fs::rename(tmp / "proj", tmp / "proj-moved");
  fs::create_directories(tmp / "proj");
  auto again = confine::verify_opened(folder, f->fd.get());
  ASSERT_FALSE(again);
  // The descriptor now lies in proj-moved, which is not the folder's path.
  EXPECT_STREQ(again.error().code, "refused");

  auto g = confine::check_folder(tmp / "proj", std::pair{folder.dev, folder.ino});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), BridgeError("folder_gone", "The chosen folder is no longer there. Choose it again."));
}

TEST_F(Confined, ADeletedFileIsNotFound) {
  auto p = resolve("report.txt");
  ASSERT_TRUE(p);
  auto f = confine::open_confined_file(folder, *p);
  ASSERT_TRUE(f);
  fs::remove(tmp / "proj/report.txt");
  auto again = confine::verify_opened(folder, f->fd.get());
  ASSERT_FALSE(again);
  EXPECT_STREQ(again.error().code, "not_found");
}

TEST_F(Confined, ReadLimited) {
  write_file(in("ten.txt"), "0123456789");
  auto f = fsops::open_regular(folder, in("ten.txt"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*confine::read_limited(f->fd.get(), 10), "0123456789");
  ASSERT_EQ(::lseek(f->fd.get(), 0, SEEK_SET), 0);
  auto over = confine::read_limited(f->fd.get(), 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), BridgeError("too_large", "The file is too large to read."));
  ASSERT_EQ(::lseek(f->fd.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(*confine::read_limited(f->fd.get(), UINT64_MAX), "0123456789");
}

TEST(ConfinedPrefixes, LiesInComparesWholeNames) {
  EXPECT_TRUE(confine::lies_in("/data/proj", "/data/proj"));
  EXPECT_TRUE(confine::lies_in("/data/proj/x", "/data/proj"));
  EXPECT_FALSE(confine::lies_in("/data/proj-secret", "/data/proj"));
  EXPECT_FALSE(confine::lies_in("/data/pro", "/data/proj"));
  EXPECT_TRUE(confine::lies_in("/x", "/"));
  std::vector<std::string> names{"a", "b", "c", "d"};
  EXPECT_EQ(confine::path_prefixes(names, 1, 2), (std::vector<std::string>{"a/b", "a/b/c"}));
  EXPECT_TRUE(confine::path_prefixes(names, 3, 2).empty());
}

TEST(SysPaths, DescriptorPath) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  int fd = ::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sys::Fd owned(fd);
  auto canon = confine::check_folder(tmp.path());
  ASSERT_TRUE(canon);
  EXPECT_EQ(*sys::fd_path(fd), canon->path + "/f");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  sys::Fd r(p[0]), w(p[1]);
  EXPECT_FALSE(sys::fd_path(r.get()));
  EXPECT_EQ(sys::fd_path(-1).error(), EBADF);
}
