// A folder swapped for a link to somewhere outside the grant while writes run: whatever the
// timing, no file ever appears outside the granted folder.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/write_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class Race : public WriteFixture {};

std::vector<std::string> everything_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  return out;
}

}  // namespace

TEST_F(Race, SwappedFolderNeverLeadsOutside) {
  fs::create_directories(in("sub"));
  write_file(in("sub/existing.txt"), "old");
  const std::string sub = in("sub");
  const std::string moved = in("sub-moved");
  const std::string outside = tmp / "outside";

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::rename(sub.c_str(), moved.c_str()) != 0) continue;
      ::symlink(outside.c_str(), sub.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      ::unlink(sub.c_str());
      ::rename(moved.c_str(), sub.c_str());
      swaps.fetch_add(1);
      // A breather: a thread that changes folders without pause makes every flush of the
      // writes wait for the file system's journal.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  // At most 100 rounds, and no more than a few seconds of them on a busy disk.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int ok = 0;
  for (int i = 0; i < 100 && std::chrono::steady_clock::now() < until; ++i) {
    const std::string n = std::to_string(i % 7);
    for (const std::string& path :
         {std::string("sub/existing.txt"), "sub/new" + n + ".txt", "sub/d" + n + "/e/f.txt"}) {
      auto r = write(path, "content " + std::to_string(i));
      if (r) ++ok;
    }
  }
  stop = true;
  swapper.join();

  EXPECT_GT(swaps.load(), 0);
  ASSERT_TRUE(write("sub/existing.txt", "after the race"));
  EXPECT_TRUE(everything_in(outside).empty()) << everything_in(outside).front();
  // The folder ends as it began, with the content of a write or the old one, and no leftovers.
  ASSERT_TRUE(fs::is_directory(sub) && !fs::is_symlink(sub));
  EXPECT_EQ(read_file(in("sub/existing.txt")), "after the race");
  EXPECT_TRUE(temporaries(proj.path).empty());
  RecordProperty("written", ok);
}
