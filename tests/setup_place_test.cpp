// The saved placement of window "main": read once, deleted at once, used only when recent and sane.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib.h"
#include "support/fixtures.h"

using testing_support::TempDir;
using testing_support::write_file;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000'000;

std::string place_text(const std::string& x, const std::string& y, const std::string& w, const std::string& h,
                       const std::string& saved, const std::string& extra = "") {
  return R"({"x":)" + x + R"(,"y":)" + y + R"(,"width":)" + w + R"(,"height":)" + h +
         R"(,"maximized":false,"fullscreen":false,"savedMs":)" + saved + extra + "}";
}

std::string ago(std::uint64_t ms) { return std::to_string(kNow - ms); }

}  // namespace

TEST(SetupPlace, UsedOnlyWhenRecentAndSaneAndAlwaysDeleted) {
  struct Case {
    const char* what;
    std::string text;
    bool used;
  };
  const std::vector<Case> cases = {
      {"saved just now", place_text("10", "20", "1000", "700", ago(0)), true},
      {"600,000 ms old", place_text("10", "20", "1000", "700", ago(600000)), true},
      {"600,001 ms old", place_text("10", "20", "1000", "700", ago(600001)), false},
      {"1 ms in the future", place_text("10", "20", "1000", "700", std::to_string(kNow + 1)), false},
      {"width 199.5", place_text("10", "20", "199.5", "700", ago(5)), false},
      {"height 199.99", place_text("10", "20", "1000", "199.99", ago(5)), false},
      {"200 by 200", place_text("10", "20", "200", "200", ago(5)), true},
      {"left of the main screen", place_text("-1920.5", "-40", "1000", "700", ago(5)), true},
      {"as large as allowed", place_text("100000", "-100000", "100000", "100000", ago(5)), true},
      {"width beyond any screen", place_text("0", "0", "1e300", "700", ago(5)), false},
      {"height just beyond the bound", place_text("0", "0", "1000", "100000.5", ago(5)), false},
      {"x beyond any screen", place_text("1e300", "0", "1000", "700", ago(5)), false},
      {"y out of the number range", place_text("0", "-1e400", "1000", "700", ago(5)), false},
      {"savedMs negative", place_text("0", "0", "1000", "700", "-1"), false},
      {"savedMs not an integer", place_text("0", "0", "1000", "700", ago(5) + ".5"), false},
      {"a number as text", place_text("\"0\"", "0", "1000", "700", ago(5)), false},
      {"an unknown key", place_text("0", "0", "1000", "700", ago(5), R"(,"scale":2)"), true},
      {"a repeated key", place_text("0", "0", "1000", "700", ago(5), R"(,"x":5)"), false},
      {"a key missing", R"({"x":0,"y":0,"width":1000,"height":700,"maximized":false,"savedMs":)" + ago(5) + "}", false},
      {"flags not booleans",
       R"({"x":0,"y":0,"width":1000,"height":700,"maximized":0,"fullscreen":false,"savedMs":)" + ago(5) + "}", false},
      {"an array", "[0,0,1000,700,false,false," + ago(5) + "]", false},
      {"not JSON", "x=0 y=0", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    write_file(tmp / "update-window.json", c.text);
    auto place = lib::take_saved_place(tmp.path(), kNow);
    EXPECT_EQ(place.has_value(), c.used);
    EXPECT_FALSE(std::filesystem::exists(tmp / "update-window.json"));
  }
}

TEST(SetupPlace, ReadsEveryField) {
  TempDir tmp;
  write_file(tmp / "update-window.json",
             R"({"savedMs":)" + ago(1) +
                 R"(,"fullscreen":true,"maximized":true,"height":700.5,"width":1000.25,"y":-20,"x":15})");
  auto place = lib::take_saved_place(tmp.path(), kNow);
  ASSERT_TRUE(place);
  EXPECT_EQ(*place, (updater::WindowPlace{15, -20, 1000.25, 700.5, true, true, kNow - 1}));
  auto options = lib::main_window_options(place);
  ASSERT_TRUE(options.inner_size && options.position);
  EXPECT_EQ(options.inner_size->width, 1000.25);
  EXPECT_EQ(options.inner_size->height, 700.5);
  EXPECT_EQ(options.position->x, 15);
  EXPECT_EQ(options.position->y, -20);
}

TEST(SetupPlace, WriterAndReaderAgree) {
  const updater::WindowPlace p{-3.5, 40, 1440, 900, false, true, 1234};
  EXPECT_EQ(updater::parse_window_place(updater::window_place_json(p)), p);
}

TEST(SetupPlace, NothingReadNothingDeleted) {
  TempDir tmp;
  EXPECT_FALSE(lib::take_saved_place(tmp.path(), kNow));
  // A folder in its place cannot be read, so it is left alone.
  std::filesystem::create_directory(tmp / "update-window.json");
  EXPECT_FALSE(lib::take_saved_place(tmp.path(), kNow));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "update-window.json"));
}

TEST(SetupPlace, MainWindowWithoutAPlacement) {
  auto o = lib::main_window_options(std::nullopt);
  EXPECT_EQ(o.label, "main");
  EXPECT_EQ(o.url, "index.html");
  EXPECT_EQ(o.title, "Talvenmir");
  ASSERT_TRUE(o.inner_size && o.min_inner_size);
  EXPECT_EQ(o.inner_size->width, 1280);
  EXPECT_EQ(o.inner_size->height, 820);
  EXPECT_EQ(o.min_inner_size->width, 900);
  EXPECT_EQ(o.min_inner_size->height, 600);
  EXPECT_FALSE(o.position);
  // A normal window of the desktop, with its own title bar and buttons.
  EXPECT_TRUE(o.decorations);
  EXPECT_TRUE(o.resizable);
}
