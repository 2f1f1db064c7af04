// The folders of schedules: the id form, schedule_bind, schedule_check and schedule_forget, and
// what forget_grant does to them.
#include <gtest/gtest.h>

#include <filesystem>

#include "confine.h"
#include "fsops.h"
#include "scheduled.h"
#include "support/fixtures.h"

using confine::Bridge;

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::Driver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kLower = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(ScheduleId, Form) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kLower, true},
      {kUpper, true},
      {"0F8fad5b-D9cb-469f-a165-70867728950e", true},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},  // hyphen at 9
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"{f8fad5b-d9cb-469f-a165-70867728950}", false},
      {"0f8fad5b_d9cb_469f_a165_70867728950e", false},
      {"", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(scheduled::is_schedule_id(id), ok) << id;
}

class Schedules : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"home/a", "home/b", "home/c", "home/d", "home/e", "home/f", "home/gone"})
      fs::create_directories(tmp / f);
    bridge = Bridge::load(data, fsops::journal_folder);
    for (const char* f : {"a", "b", "c", "d", "e", "f", "gone"})
      ids.push_back(confine::record_grant(*bridge, tmp / ("home/" + std::string(f)), tmp / "home")->grant_id);
    fs::remove(tmp / "home/gone");
  }
  std::vector<std::string> first(std::size_t n) { return {ids.begin(), ids.begin() + static_cast<long>(n)}; }

  TempDir tmp;
  std::string data = tmp / "data";
  std::shared_ptr<Bridge> bridge;
  std::vector<std::string> ids;
};

TEST_F(Schedules, BindRefusals) {
  const BridgeError invalid("invalid_schedule", "The schedule's folders could not be saved on this computer.");
  EXPECT_EQ(scheduled::schedule_bind(*bridge, kLower, {}).error(), invalid);
  EXPECT_EQ(scheduled::schedule_bind(*bridge, kLower, first(6)).error(), invalid);
  EXPECT_EQ(scheduled::schedule_bind(*bridge, "0f8fad5bd-9cb-469f-a165-70867728950e", first(1)).error(), invalid);
  EXPECT_EQ(scheduled::schedule_bind(*bridge, kLower, {ids[0], ids[1], ids[0]}).error(), invalid);
  EXPECT_STREQ(scheduled::schedule_bind(*bridge, kLower, {ids[0], "0123456789abcdef0123456789abcdef"}).error().code,
               "no_grant");
  EXPECT_STREQ(scheduled::schedule_bind(*bridge, kLower, {ids[6]}).error().code, "folder_gone");
  EXPECT_FALSE(fs::exists(data + "/schedules.json"));

  ASSERT_TRUE(scheduled::schedule_bind(*bridge, kLower, first(5)));
  EXPECT_EQ(*scheduled::read_schedules(data), (scheduled::Schedules{{kLower, first(5)}}));
}

TEST_F(Schedules, CheckAnswersTrueOnlyForKnownAvailableFolders) {
  ASSERT_TRUE(scheduled::schedule_bind(*bridge, kUpper, {ids[0], ids[1], ids[2]}));
  EXPECT_TRUE(scheduled::schedule_check(*bridge, kUpper, {ids[0], ids[1], ids[2]}));
  EXPECT_TRUE(scheduled::schedule_check(*bridge, kUpper, {ids[2], ids[0]}));
  EXPECT_TRUE(scheduled::schedule_check(*bridge, kUpper, {ids[1], ids[1]}));
  EXPECT_FALSE(scheduled::schedule_check(*bridge, kUpper, {ids[0], ids[3]}));
  EXPECT_FALSE(scheduled::schedule_check(*bridge, kLower, {ids[0]}));  // another spelling, another schedule
  EXPECT_FALSE(scheduled::schedule_check(*bridge, kUpper, {}));
  EXPECT_FALSE(scheduled::schedule_check(*bridge, "nope", {ids[0]}));

  // Rebinding replaces the list; a folder that went away makes the check false.
  ASSERT_TRUE(scheduled::schedule_bind(*bridge, kUpper, {ids[3]}));
  EXPECT_FALSE(scheduled::schedule_check(*bridge, kUpper, {ids[0]}));
  fs::remove(tmp / "home/d");
  EXPECT_FALSE(scheduled::schedule_check(*bridge, kUpper, {ids[3]}));
}

TEST_F(Schedules, ForgetWritesTheFileEvenWhenNothingWasBound) {
  ASSERT_TRUE(scheduled::schedule_forget(*bridge, kLower));
  EXPECT_EQ(read_file(data + "/schedules.json"), "{}");
  ASSERT_TRUE(scheduled::schedule_bind(*bridge, kLower, {ids[0]}));
  ASSERT_TRUE(scheduled::schedule_bind(*bridge, kUpper, {ids[1]}));
  ASSERT_TRUE(scheduled::schedule_forget(*bridge, kLower));
  EXPECT_EQ(*scheduled::read_schedules(data), (scheduled::Schedules{{kUpper, {ids[1]}}}));
  EXPECT_STREQ(scheduled::schedule_forget(*bridge, "x").error().code, "invalid_schedule");
}

TEST_F(Schedules, AnUnreadableFileIsLeftAlone) {
  write_file(data + "/schedules.json", "{not json");
  EXPECT_STREQ(scheduled::schedule_bind(*bridge, kLower, {ids[0]}).error().code, "invalid_schedule");
  EXPECT_STREQ(scheduled::schedule_forget(*bridge, kLower).error().code, "invalid_schedule");
  EXPECT_FALSE(scheduled::schedule_check(*bridge, kLower, {ids[0]}));
  EXPECT_EQ(read_file(data + "/schedules.json"), "{not json");
}

TEST_F(Schedules, RoundTripThroughTheDriverAndForgetGrant) {
  Driver d({"--data", data, "--home", tmp / "home"});
  auto call = [&](const std::string& cmd, Json args) {
    return d.send(Json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}});
  };
  auto bound = call("schedule_bind", {{"scheduleId", kLower}, {"grantIds", {ids[0], ids[1]}}});
  ASSERT_EQ(bound["ok"], true) << bound.dump();
  EXPECT_TRUE(bound["json"].is_null());
  ASSERT_EQ(call("schedule_bind", {{"scheduleId", kUpper}, {"grantIds", {ids[1]}}})["ok"], true);
  EXPECT_EQ(call("schedule_check", {{"scheduleId", kLower}, {"grantIds", {ids[1], ids[0]}}})["json"], true);

  auto refused = call("schedule_bind", {{"scheduleId", kLower}, {"grantIds", Json::array()}});
  EXPECT_EQ(refused["error"].dump(),
            R"({"code":"invalid_schedule","message":"The schedule's folders could not be saved on this computer."})");
  auto missing = call("schedule_bind", {{"scheduleId", kLower}});
  EXPECT_TRUE(missing["error"].is_string());
  EXPECT_EQ(call("schedule_check", {{"scheduleId", 5}, {"grantIds", {ids[0]}}})["ok"], false);

  // Forgetting a grant takes it out of every schedule.
  ASSERT_EQ(call("forget_grant", {{"grantId", ids[1]}})["ok"], true);
  EXPECT_EQ(call("schedule_check", {{"scheduleId", kLower}, {"grantIds", {ids[1]}}})["json"], false);
  EXPECT_EQ(call("schedule_check", {{"scheduleId", kLower}, {"grantIds", {ids[0]}}})["json"], true);

  auto forgot = call("schedule_forget", {{"scheduleId", kLower}});
  ASSERT_EQ(forgot["ok"], true);
  EXPECT_EQ(call("schedule_check", {{"scheduleId", kLower}, {"grantIds", {ids[0]}}})["json"], false);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(*scheduled::read_schedules(data), (scheduled::Schedules{{kUpper, {}}}));
  EXPECT_EQ(read_file(data + "/schedules.json"), "{\n  \"" + kUpper + "\": []\n}");
}

}  // namespace
