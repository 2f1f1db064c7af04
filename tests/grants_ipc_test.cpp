// The grant commands through the headless driver, with a grants.json made beforehand.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include "confine.h"
#include "scheduled.h"
#include "support/fixtures.h"

using confine::GrantMap;

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::Driver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kProj = "0123456789abcdef0123456789abcdef";
const std::string kDocs = "fedcba9876543210fedcba9876543210";
const std::string kGone = "dddddddddddddddddddddddddddddddd";

using testing_support::grant_of;

class GrantCommands : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "home/proj/docs");
    fs::create_directories(tmp / "gone");
    fs::create_directories(data);
    GrantMap grants{{kProj, grant_of(tmp / "home/proj", "proj", 1700000000000)},
                    {kDocs, grant_of(tmp / "home/proj/docs", "Docs", 1700000000000)},
                    {kGone, grant_of(tmp / "gone", "gone", 1700000000000)}};
    fs::remove(tmp / "gone");
    testing_support::write_grants(data, grants);
    write_file(data + "/schedules.json", "{\"daily\": [\"" + kDocs + "\", \"" + kProj + "\"]}");
  }

  Json call(Driver& d, const std::string& cmd, Json args) {
    return d.send(Json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}});
  }

  TempDir tmp;
  std::string data = tmp / "data";
};

}  // namespace

TEST_F(GrantCommands, AnswerThroughTheDriver) {
  Driver d({"--data", data, "--home", tmp / "home"});

  auto info = call(d, "folder_info", {{"grantId", kProj}});
  ASSERT_EQ(info["ok"], true) << info.dump();
  EXPECT_EQ(info["json"].dump(), R"({"name":"proj","available":true})");
  EXPECT_EQ(call(d, "folder_info", {{"grantId", "nope"}})["json"].dump(), R"({"name":null,"available":false})");
  EXPECT_EQ(call(d, "folder_info", {{"grantId", kGone}})["json"].dump(), R"({"name":"gone","available":false})");
  auto no_arg = call(d, "folder_info", Json::object());
  EXPECT_EQ(no_arg["ok"], false);
  EXPECT_TRUE(no_arg["error"].is_string());

  auto list = call(d, "list_grants", Json::object());
  ASSERT_EQ(list["ok"], true) << list.dump();
  ASSERT_EQ(list["json"].size(), 3u);
  EXPECT_EQ(list["json"][0].dump(),
            "{\"grantId\":\"" + kDocs + "\",\"name\":\"Docs\",\"pathHint\":\"~/proj/docs\",\"available\":true}");
  EXPECT_EQ(list["json"][1]["name"], "gone");
  EXPECT_EQ(list["json"][1]["available"], false);
  EXPECT_EQ(list["json"][2]["pathHint"], "~/proj");

  auto overlap = call(d, "grant_overlap", {{"grantId", kProj}, {"others", {kGone, kDocs}}});
  ASSERT_EQ(overlap["ok"], true) << overlap.dump();
  EXPECT_EQ(overlap["json"].dump(), "{\"grantId\":\"" + kDocs + "\",\"relation\":\"contains\"}");
  EXPECT_TRUE(call(d, "grant_overlap", {{"grantId", kProj}, {"others", Json::array()}})["json"].is_null());
  EXPECT_TRUE(call(d, "grant_overlap", {{"grantId", "unknown"}, {"others", {kProj}}})["json"].is_null());
  EXPECT_EQ(call(d, "grant_overlap", {{"grantId", kProj}, {"others", "x"}})["ok"], false);

  auto forget = call(d, "forget_grant", {{"grantId", kDocs}});
  ASSERT_EQ(forget["ok"], true) << forget.dump();
  EXPECT_TRUE(forget["json"].is_null());
  EXPECT_EQ(call(d, "list_grants", Json::object())["json"].size(), 2u);
  EXPECT_EQ(call(d, "forget_grant", {{"grantId", "not-a-grant"}})["json"], nullptr);
  EXPECT_EQ(d.finish(), 0);

  auto stored = confine::parse_grants(read_file(data + "/grants.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_FALSE(stored->contains(kDocs));
  EXPECT_EQ(*scheduled::read_schedules(data), (scheduled::Schedules{{"daily", {kProj}}}));
}

TEST_F(GrantCommands, ACorruptGrantsFileGivesNoGrants) {
  write_file(data + "/grants.json", "{\"" + kProj + "\": {\"path\": 1}}");
  Driver d({"--data", data, "--home", tmp / "home"});
  EXPECT_EQ(call(d, "list_grants", Json::object())["json"].dump(), "[]");
  EXPECT_EQ(call(d, "folder_info", {{"grantId", kProj}})["json"].dump(), R"({"name":null,"available":false})");
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(read_file(data + "/grants.json"), "{\"" + kProj + "\": {\"path\": 1}}");
}
