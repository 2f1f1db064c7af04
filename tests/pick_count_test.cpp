// The bounded count of a picked folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "confine.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

class Count : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  confine::FolderCount count(const confine::CountBounds& bounds = {}) {
    return confine::count_folder(*confine::check_folder(root), bounds);
  }
  void files(const std::string& folder, int n) {
    fs::create_directories(folder);
    for (int i = 0; i < n; ++i) write_file(folder + "/f" + std::to_string(i), "");
  }
  TempDir tmp;
  std::string root = tmp / "root";
};

TEST_F(Count, CountsWhatATaskCouldUse) {
  write_file(root + "/a.txt", "12345");
  write_file(root + "/.DS_Store", "0123456789");
  fs::create_directories(root + "/sub/deeper");
  write_file(root + "/sub/deeper/b.bin", std::string(1000, 'x'));
  write_file(root + "/sub/Thumbs.db", "0123456789");
  fs::create_directories(root + "/.ssh");
  write_file(root + "/.ssh/config", "secret");
  write_file(root + "/server.pem", "secret");
  fs::create_directories(root + "/desktop.ini");  // an ignored name: not entered
  write_file(root + "/desktop.ini/c.txt", "x");
  // A link to a large folder adds nothing.
  files(tmp / "elsewhere", 20);
  fs::create_directory_symlink(tmp / "elsewhere", root + "/link");
  fs::create_symlink(tmp / "elsewhere/f0", root + "/filelink");

  auto c = count();
  EXPECT_EQ(c.file_count, 2u);
  EXPECT_EQ(c.total_bytes, 1005u);
  EXPECT_EQ(c.subfolder_count, 2u);
  EXPECT_EQ(c.skipped_sensitive, 2u);
  EXPECT_TRUE(c.counted_all);
}

TEST_F(Count, TheFileLimitStopsTheWalk) {
  confine::CountBounds bounds;
  bounds.max_files = 3;
  files(root, 3);
  auto exact = count(bounds);
  EXPECT_EQ(exact.file_count, 3u);
  EXPECT_TRUE(exact.counted_all);

  write_file(root + "/f3", "");
  auto more = count(bounds);
  EXPECT_EQ(more.file_count, 3u);
  EXPECT_FALSE(more.counted_all);
}

TEST_F(Count, FoldersAtLevelThirtyTwoAreNotEntered) {
  std::string deep = root;
  for (int level = 1; level <= 31; ++level) deep += "/d";
  fs::create_directories(deep);
  write_file(deep + "/at31.txt", "x");
  auto within = count();
  EXPECT_EQ(within.subfolder_count, 31u);
  EXPECT_EQ(within.file_count, 1u);
  EXPECT_TRUE(within.counted_all);

  // An empty folder at level 32 is counted, not entered, and the count is no longer complete.
  fs::create_directory(deep + "/d");
  auto at32 = count();
  EXPECT_EQ(at32.subfolder_count, 32u);
  EXPECT_FALSE(at32.counted_all);
  // A file at level 32 is still counted.
  fs::remove(deep + "/d");
  write_file(deep + "/at32.txt", "x");
  EXPECT_TRUE(count().counted_all);
}

TEST_F(Count, TheEntryLimitCountsTheFolderItself) {
  files(root, 10);
  confine::CountBounds bounds;
  bounds.max_entries = 5;
  auto c = count(bounds);
  EXPECT_EQ(c.file_count, 4u);
  EXPECT_FALSE(c.counted_all);
  bounds.max_entries = 11;
  EXPECT_TRUE(count(bounds).counted_all);
}

TEST_F(Count, EightSecondsExactlyStillCount) {
  files(root, 5);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  int calls = 0;
  int late_from = 1'000'000;
  confine::CountBounds bounds;
  bounds.now = [&] {
    return calls++ == 0 ? t0 : (calls > late_from ? t0 + std::chrono::seconds(9) : t0 + std::chrono::seconds(8));
  };

  auto on_time = count(bounds);
  EXPECT_EQ(on_time.file_count, 5u);
  EXPECT_TRUE(on_time.counted_all);

  calls = 0;
  late_from = 4;  // the root and two files in time, the third file late
  auto late = count(bounds);
  EXPECT_EQ(late.file_count, 2u);
  EXPECT_FALSE(late.counted_all);
}

}  // namespace
