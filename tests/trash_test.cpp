// Our freedesktop.org Trash: the entries it writes, the names it picks, the folders it accepts,
// and the Trash of another file system, tried on a private tmpfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"
#include "support/own_volume.h"
#include "util/text.h"

using confine::GrantedFolder;

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::atomic<int> g_step{-1};
std::atomic<int> g_errno{0};
int inject(fsops::MoveStep step) { return static_cast<int>(step) == g_step.load() ? g_errno.load() : 0; }

const std::string kFailed = "The file could not be moved to the Trash, so it stays where it is.";

// A granted folder "proj" and the user's data folder "share", whose Trash is share/Trash.
class TrashFixture : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "proj");
    fs::create_directories(tmp / "share");
    folder = *confine::check_folder(tmp / "proj");
    fsops::set_move_fault(inject);
  }
  void TearDown() override {
    fsops::set_move_fault(nullptr);
    g_step = -1;
  }
  Result<std::string> put_and_trash(const std::string& rel, const std::string& content = "x") {
    write_file(in(rel), content);
    return fsops::move_to_trash(home, folder, in(rel));
  }
  std::string in(const std::string& rel) const { return folder.path + "/" + rel; }
  static std::size_t count(const std::string& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  TempDir tmp;
  GrantedFolder folder;
  std::string home = tmp / "share/Trash";
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// ---- texts and names ---------------------------------------------------------------------------

TEST(TrashTexts, EscapedPathsAndFileUrls) {
  EXPECT_EQ(fsops::escape_path("/home/u/My Docs/\xc3\xa4#1%(x)~_-.!*'.txt"),
            "/home/u/My%20Docs/%C3%A4%231%25(x)~_-.!*'.txt");
  EXPECT_EQ(*fsops::file_url("/tmp/a b.txt"), "file:///tmp/a%20b.txt");
  EXPECT_EQ(fsops::file_url("/tmp/caf\xe9.txt").error(),
            BridgeError("bad_name", "The name is not allowed on this computer."));
}

TEST(TrashTexts, InfoFile) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(fsops::trash_info("/home/u/a b.txt", 1'700'000'000),
            "[Trash Info]\nPath=/home/u/a%20b.txt\nDeletionDate=2023-11-14T22:13:20\n");
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(TrashTexts, NamesThatFit) {
  const std::string e_acute = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += e_acute;  // 400 bytes
  struct Case {
    std::string name;
    unsigned n;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"a.txt", 1, 245, "a.txt"},
      {"a.txt", 2, 245, "a.2.txt"},
      {"archive.tar.gz", 3, 245, "archive.tar.3.gz"},
      {".bashrc", 2, 245, ".bashrc.2"},
      {"notes.", 2, 245, "notes..2"},
      {std::string(300, 'x') + ".txt", 1, 245, std::string(241, 'x') + ".txt"},
      {std::string(300, 'x') + ".txt", 12, 245, std::string(238, 'x') + ".12.txt"},
      // Never half a character: 241 bytes of room hold 120 two-byte characters.
      {accents + ".md", 1, 244, accents.substr(0, 240) + ".md"},
      // An "extension" half the size of the room is cut with the rest.
      {"a." + std::string(200, 'b'), 1, 100, "a." + std::string(98, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + " " + std::to_string(c.n));
    const std::string got = fsops::trash_name(c.name, c.n, c.limit);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), c.limit);
    EXPECT_TRUE(text::valid_utf8(got));
  }
}

// ---- the home Trash ----------------------------------------------------------------------------

TEST_F(TrashFixture, AnEntryAFileManagerCanRead) {
  fs::create_directories(in("sub dir"));
  const std::time_t before = std::time(nullptr);
  auto where = put_and_trash("sub dir/r\xc3\xa9sum\xc3\xa9.txt", "content");
  ASSERT_TRUE(where) << where.error().message;
  const std::string trash = fs::canonical(home).string();
  EXPECT_EQ(*where, trash + "/files/r\xc3\xa9sum\xc3\xa9.txt");
  EXPECT_EQ(read_file(*where), "content");
  EXPECT_FALSE(fs::exists(in("sub dir/r\xc3\xa9sum\xc3\xa9.txt")));

  const std::string info = read_file(trash + "/info/r\xc3\xa9sum\xc3\xa9.txt.trashinfo");
  const std::string head =
      "[Trash Info]\nPath=" + fsops::escape_path(folder.path) + "/sub%20dir/r%C3%A9sum%C3%A9.txt\n";
  ASSERT_TRUE(info.starts_with(head)) << info;
  // DeletionDate=YYYY-MM-DDThh:mm:ss in local time, then the end of the file.
  const std::string date = info.substr(head.size());
  ASSERT_EQ(date.size(), std::string("DeletionDate=2024-01-01T00:00:00\n").size()) << date;
  struct tm parsed {};
  ASSERT_NE(::strptime(date.c_str(), "DeletionDate=%Y-%m-%dT%H:%M:%S\n", &parsed), nullptr) << date;
  parsed.tm_isdst = -1;
  const std::time_t when = std::mktime(&parsed);
  EXPECT_GE(when, before - 1);
  EXPECT_LE(when, std::time(nullptr) + 1);

  // The Trash is the user's own: folders nobody else can look into.
  for (const auto& d : {"", "/files", "/info"}) EXPECT_EQ(mode_of(trash + d) & 077, 0u) << d;
}

TEST_F(TrashFixture, TakenNamesGetTheNextOne) {
  fs::create_directories(home + "/files");
  write_file(home + "/files/a.2.txt", "stray, without an info file");
  ASSERT_TRUE(put_and_trash("a.txt", "one"));
  auto second = put_and_trash("a.txt", "two");
  ASSERT_TRUE(second);
  // a.txt is taken by the first, a.2.txt by the stray, which is left as it was.
  EXPECT_EQ(fs::path(*second).filename(), "a.3.txt");
  EXPECT_EQ(read_file(*second), "two");
  EXPECT_EQ(read_file(home + "/files/a.2.txt"), "stray, without an info file");
  EXPECT_FALSE(fs::exists(home + "/info/a.2.txt.trashinfo"));
  EXPECT_TRUE(fs::exists(home + "/info/a.txt.trashinfo"));
  EXPECT_TRUE(fs::exists(home + "/info/a.3.txt.trashinfo"));
}

TEST_F(TrashFixture, NamesTooLongForTheInfoFileAreShortened) {
  const std::string name = std::string(251, 'n') + ".txt";  // 255 bytes, the most a name can have
  auto where = put_and_trash(name);
  ASSERT_TRUE(where) << where.error().message;
  const std::string kept = fs::path(*where).filename();
  EXPECT_EQ(kept, std::string(241, 'n') + ".txt");
  EXPECT_TRUE(fs::exists(home + "/info/" + kept + ".trashinfo"));
}

TEST_F(TrashFixture, FailuresLeaveTheFileWhereItWas) {
  for (auto [step, err] : {std::pair{fsops::MoveStep::trash_info, ENOSPC}, std::pair{fsops::MoveStep::noreplace, EXDEV},
                           std::pair{fsops::MoveStep::noreplace, EIO}}) {
    SCOPED_TRACE(err);
    g_errno = err;
    g_step = static_cast<int>(step);
    auto r = put_and_trash("a.txt", "stays");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BridgeError("trash_failed", kFailed));
    EXPECT_EQ(read_file(in("a.txt")), "stays");
    EXPECT_EQ(count(home + "/info"), 0u);
    EXPECT_EQ(count(home + "/files"), 0u);
  }
  // The name is not UTF-8: it could be neither recorded nor named to the desktop.
  g_step = -1;
  const std::string odd = tmp / "caf\xe9";
  fs::create_directories(odd);
  write_file(odd + "/a.txt", "x");
  auto odd_folder = *confine::check_folder(odd);
  EXPECT_EQ(fsops::move_to_trash(home, odd_folder, odd + "/a.txt").error().code, std::string_view("bad_name"));
  EXPECT_TRUE(fs::exists(odd + "/a.txt"));
}

TEST_F(TrashFixture, TrashFoldersThatAreNotOursAreNotUsed) {
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(home);
  // files/ planted as a link: nothing goes through it.
  fs::create_directory_symlink(tmp / "elsewhere", home + "/files");
  auto r = put_and_trash("a.txt", "stays");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::string_view("trash_failed"));
  EXPECT_EQ(read_file(in("a.txt")), "stays");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  EXPECT_EQ(count(home + "/info"), 0u);

  // A Trash folder of another user.
  fs::remove(home + "/files");
  if (::chown(home.c_str(), 4242, 4242) == 0) {
    r = put_and_trash("a.txt", "stays");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::string_view("trash_failed"));
    EXPECT_EQ(read_file(in("a.txt")), "stays");
  }
}

TEST_F(TrashFixture, AHomeTrashKeptElsewhereByTheUser) {
  fs::create_directories(tmp / "my-trash");
  fs::create_directory_symlink(tmp / "my-trash", home);
  auto where = put_and_trash("a.txt", "kept");
  ASSERT_TRUE(where) << where.error().message;
  EXPECT_EQ(*where, fs::canonical(tmp / "my-trash").string() + "/files/a.txt");
  EXPECT_EQ(read_file(*where), "kept");
}

// ---- the Trash of another file system ------------------------------------------------------------

namespace {

using testing_support::on_own_volume;

class VolumeTrash : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(vol);
    fs::create_directories(tmp / "share");
  }
  // In the child: the granted folder proj on the volume with a.txt in it, trashed.
  Result<std::string> trash_a() const {
    fs::create_directories(vol + "/proj");
    write_file(vol + "/proj/a.txt", "on the volume");
    auto folder = confine::check_folder(vol + "/proj");
    if (!folder) return std::unexpected(folder.error());
    return fsops::move_to_trash(tmp / "share/Trash", *folder, vol + "/proj/a.txt");
  }
  // Runs the case and fails the test with what it reported.
  void run(const std::function<std::string()>& body) {
    auto report = on_own_volume(vol, body);
    if (!report) GTEST_SKIP() << "no private mount namespace on this system";
    EXPECT_EQ(*report, "");
  }

  TempDir tmp;
  std::string vol = tmp / "vol";
};

// Read in the child: inside a user namespace of our own this user is someone else.
std::string me() { return std::to_string(::geteuid()); }

std::string expect_trashed(const Result<std::string>& where, const std::string& trash_dir, const std::string& vol) {
  if (!where) return "refused: " + where.error().message;
  if (*where != trash_dir + "/files/a.txt") return "went to " + *where;
  if (read_file(*where) != "on the volume") return "content changed";
  if (fs::exists(vol + "/proj/a.txt")) return "still in its place";
  struct stat item {
  }, top{};
  ::lstat(where->c_str(), &item);
  ::stat(vol.c_str(), &top);
  if (item.st_dev != top.st_dev) return "left its file system";
  // The volume's own entries name the path below the volume's top.
  const std::string info = read_file(trash_dir + "/info/a.txt.trashinfo");
  if (!info.starts_with("[Trash Info]\nPath=proj/a.txt\nDeletionDate=")) return "info: " + info;
  if ((mode_of(trash_dir) & 077) != 0) return "trash folder open to others";
  return "";
}

std::string expect_refused(const Result<std::string>& where, const std::string& vol) {
  if (where) return "trashed to " + *where;
  if (where.error() != BridgeError("trash_failed", kFailed)) return "error: " + where.error().message;
  if (read_file(vol + "/proj/a.txt") != "on the volume") return "not in its place";
  return "";
}

}  // namespace

TEST_F(VolumeTrash, ItsOwnTrashFolderIsMade) {
  run([&] {
    std::string out = expect_trashed(trash_a(), vol + "/.Trash-" + me(), vol);
    // Nothing went to, or was copied into, the home Trash.
    if (out.empty() && fs::exists(tmp / "share/Trash/files/a.txt")) out = "copied home";
    return out;
  });
}

TEST_F(VolumeTrash, TheSharedStickyTrashFolder) {
  run([&] {
    fs::create_directories(vol + "/.Trash");
    ::chmod((vol + "/.Trash").c_str(), 01777);
    return expect_trashed(trash_a(), vol + "/.Trash/" + me(), vol);
  });
}

TEST_F(VolumeTrash, ASharedTrashWithoutTheStickyBitIsPassedOver) {
  run([&] {
    fs::create_directories(vol + "/.Trash");
    ::chmod((vol + "/.Trash").c_str(), 0777);
    std::string out = expect_trashed(trash_a(), vol + "/.Trash-" + me(), vol);
    if (out.empty() && fs::exists(vol + "/.Trash/" + me())) out = "used the shared folder";
    return out;
  });
}

TEST_F(VolumeTrash, LinksInPlaceOfTrashFolders) {
  run([&] {
    // .Trash as a link to a sticky folder, and .Trash/<uid> planted as a link: neither is used.
    fs::create_directories(vol + "/sticky");
    ::chmod((vol + "/sticky").c_str(), 01777);
    fs::create_directory_symlink(vol + "/sticky", vol + "/.Trash");
    std::string out = expect_trashed(trash_a(), vol + "/.Trash-" + me(), vol);
    if (!out.empty()) return "link as .Trash: " + out;
    if (!fs::is_empty(vol + "/sticky")) return std::string("wrote into the link's folder");
    return std::string();
  });
  run([&] {
    fs::create_directories(vol + "/.Trash");
    ::chmod((vol + "/.Trash").c_str(), 01777);
    fs::create_directories(vol + "/captured");
    fs::create_directory_symlink(vol + "/captured", vol + "/.Trash/" + me());
    std::string out = expect_trashed(trash_a(), vol + "/.Trash-" + me(), vol);
    if (!out.empty()) return "link as .Trash/uid: " + out;
    if (!fs::is_empty(vol + "/captured")) return std::string("wrote into the link's folder");
    return std::string();
  });
  run([&] {
    // .Trash-<uid> planted as a link by someone else: the file stays where it is.
    fs::create_directories(vol + "/captured");
    fs::create_directory_symlink(vol + "/captured", vol + "/.Trash-" + me());
    std::string out = expect_refused(trash_a(), vol);
    if (out.empty() && !fs::is_empty(vol + "/captured")) out = "wrote into the link's folder";
    return out;
  });
}

TEST_F(VolumeTrash, ATrashFolderOfAnotherUser) {
  run([&]() -> std::string {
    fs::create_directories(vol + "/.Trash-" + me() + "/files");
    fs::create_directories(vol + "/.Trash-" + me() + "/info");
    // Inside a user namespace of our own there is no other user to give it to.
    if (::chown((vol + "/.Trash-" + me()).c_str(), 4242, 4242) != 0) return "";
    return expect_refused(trash_a(), vol);
  });
}

// Many items at once (undo of a task's new files): each answered as one move would be.
TEST_F(TrashFixture, ManyAtOnceAnswerEachItemInOrder) {
  fs::create_directories(in("sub"));
  fs::create_directories(home + "/files");
  for (const auto& rel : {"a.txt", "sub/b.txt", "sub/a.txt", "c.txt"}) write_file(in(rel), rel);
  // A stray item without its description holds c.txt's name: that one takes the next.
  write_file(home + "/files/c.txt", "stray");
  std::vector<fsops::TrashItem> items;
  for (const auto& rel : {"a.txt", "missing.txt", "sub/b.txt", "sub/a.txt", "c.txt"})
    items.push_back({&folder, in(rel)});
  items.push_back({&folder, in("bad\xff.txt")});

  auto out = fsops::move_many_to_trash(home, items);
  ASSERT_EQ(out.size(), items.size());
  const std::string trash = fs::canonical(home).string();
  auto name_of = [](const Result<std::string>& r) {
    return r ? fs::path(*r).filename().string() : "error " + std::string(r.error().code);
  };
  EXPECT_EQ(name_of(out[0]), "a.txt");
  EXPECT_EQ(out[1].error(), BridgeError("trash_failed", kFailed));
  EXPECT_EQ(name_of(out[2]), "b.txt");
  EXPECT_EQ(name_of(out[3]), "a.2.txt");
  EXPECT_EQ(name_of(out[4]), "c.2.txt");
  EXPECT_EQ(out[5].error().code, std::string("bad_name"));
  for (std::size_t i : {0u, 2u, 3u, 4u}) {
    ASSERT_TRUE(out[i]);
    EXPECT_EQ(fs::path(*out[i]).parent_path(), trash + "/files");
    EXPECT_EQ(read_file(*out[i]), fs::relative(items[i].abs, folder.path).string());
    EXPECT_FALSE(fs::exists(items[i].abs));
    const std::string info = read_file(trash + "/info/" + fs::path(*out[i]).filename().string() + ".trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + fsops::escape_path(items[i].abs) + "\nDeletionDate=")) << info;
  }
  EXPECT_EQ(read_file(home + "/files/c.txt"), "stray");
  EXPECT_FALSE(fs::exists(home + "/info/c.txt.trashinfo"));
  EXPECT_EQ(count(home + "/info"), 4u);
}

TEST_F(TrashFixture, ManyAtOnceFailuresLeaveTheirFiles) {
  for (auto [step, err] :
       {std::pair{fsops::MoveStep::trash_info, ENOSPC}, std::pair{fsops::MoveStep::noreplace, EIO}}) {
    SCOPED_TRACE(err);
    std::vector<fsops::TrashItem> items;
    for (const auto& rel : {"x.txt", "y.txt"}) {
      write_file(in(rel), "stays");
      items.push_back({&folder, in(rel)});
    }
    g_errno = err;
    g_step = static_cast<int>(step);
    auto out = fsops::move_many_to_trash(home, items);
    g_step = -1;
    for (const auto& r : out) EXPECT_EQ(r.error(), BridgeError("trash_failed", kFailed));
    for (const auto& item : items) EXPECT_EQ(read_file(item.abs), "stays");
    EXPECT_EQ(count(home + "/info"), 0u);
    EXPECT_EQ(count(home + "/files"), 0u);
  }
}
