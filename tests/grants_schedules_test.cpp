#include <gtest/gtest.h>

#include <filesystem>

#include "scheduled.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(SchedulesStore, MissingFileIsEmptyAndFirstWriteCreatesIt) {
  TempDir tmp;
  const std::string data = tmp / "a/b/data";
  auto empty = scheduled::read_schedules(data);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(scheduled::write_schedules(data, {}));
  EXPECT_EQ(read_file(data + "/schedules.json"), "{}");
  EXPECT_FALSE(fs::exists(data + "/schedules.json.tmp"));
}

TEST(SchedulesStore, PrettyForm) {
  EXPECT_EQ(scheduled::schedules_json({{"s", {"a", "b"}}}), "{\n  \"s\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(scheduled::schedules_json({{"s", {}}}), "{\n  \"s\": []\n}");
}

TEST(SchedulesStore, Reading) {
  auto later = scheduled::parse_schedules(R"({"s": ["a"], "t": [], "s": ["b", "c"]})");
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (scheduled::Schedules{{"s", {"b", "c"}}, {"t", {}}}));
  EXPECT_TRUE(scheduled::parse_schedules(" {} \n"));

  const BridgeError invalid("invalid_schedule", "The schedule's folders could not be saved on this computer.");
  for (const char* text :
       {"", "[]", "{\"s\": \"a\"}", "{\"s\": [1]}", "{\"s\": [null]}", "{} x", "{\"s\": [[]]}", "\xEF\xBB\xBF{}"}) {
    auto r = scheduled::parse_schedules(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), invalid) << text;
  }
}

TEST(SchedulesStore, AnUnreadableFileIsAnIoErrorAndStays) {
  TempDir tmp;
  fs::create_directories(tmp / "schedules.json");  // a folder cannot be read as the file
  auto r = scheduled::read_schedules(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().code, "is_folder");

  TempDir other;
  write_file(other / "schedules.json", "{\"s\": 1}");
  EXPECT_FALSE(scheduled::read_schedules(other.path()));
  EXPECT_EQ(read_file(other / "schedules.json"), "{\"s\": 1}");
}

TEST(SchedulesStore, ALeftoverTemporaryFileIsReplaced) {
  TempDir tmp;
  write_file(tmp / "schedules.json.tmp", "half a file");
  ASSERT_TRUE(scheduled::write_schedules(tmp.path(), {{"s", {"x"}}}));
  EXPECT_EQ(*scheduled::read_schedules(tmp.path()), (scheduled::Schedules{{"s", {"x"}}}));
  EXPECT_FALSE(fs::exists(tmp / "schedules.json.tmp"));
}
