#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <future>
#include <thread>

#include "confine.h"
#include "fsops.h"
#include "scheduled.h"
#include "support/fixtures.h"

using confine::Bridge;
using confine::Grant;
using confine::GrantMap;

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kId1 = "0123456789abcdef0123456789abcdef";
const std::string kId2 = "fedcba9876543210fedcba9876543210";
const std::string kId3 = "00000000000000000000000000000003";

using testing_support::grant_of;

class Grants : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(tmp / "home/projects/app/src");
    fs::create_directories(tmp / "elsewhere");
  }

  std::shared_ptr<Bridge> bridge_with(GrantMap grants) {
    return std::make_shared<Bridge>(data + "/grants.json", std::move(grants), data + "/undo", fsops::journal_folder);
  }

  TempDir tmp;
  std::string data = tmp / "data";
};

}  // namespace

TEST(GrantsFile, WrittenExactly) {
  EXPECT_EQ(*confine::grants_json({}), "{}");
  GrantMap one{{kId1, Grant{"/data/proj", "proj", 2049, 131075, 1700000000000}}};
  EXPECT_EQ(*confine::grants_json(one),
            "{\n  \"0123456789abcdef0123456789abcdef\": {\n    \"path\": \"/data/proj\",\n    \"name\": \"proj\",\n"
            "    \"dev\": 2049,\n    \"ino\": 131075,\n    \"created_ms\": 1700000000000\n  }\n}");
  auto back = confine::parse_grants(*confine::grants_json(one));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, one);

  GrantMap big{{kId2, Grant{"/x", "x", UINT64_MAX, UINT64_MAX, UINT64_MAX}}};
  EXPECT_EQ(*confine::parse_grants(*confine::grants_json(big)), big);

  GrantMap bad{{kId1, Grant{"/data/\xFF", "x", 1, 2, 3}}};
  EXPECT_EQ(confine::grants_json(bad).error(), BridgeError("io", "The folders could not be saved."));
}

TEST(GrantsFile, Reading) {
  const std::string entry = R"({"path":"/p","name":"p","dev":1,"ino":2,"created_ms":3})";
  auto with = [](const std::string& inner) { return "{\"" + kId1 + "\":" + inner + "}"; };

  auto later = confine::parse_grants("{\"" + kId1 + "\":" + entry + ",\"" + kId1 +
                                     R"(":{"path":"/q","name":"q","dev":4,"ino":5,"created_ms":6}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->at(kId1).path, "/q");

  auto unknown = confine::parse_grants(with(R"({"path":"/p","extra":[1],"name":"p","dev":1,"ino":2,"created_ms":3})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->at(kId1).ino, 2u);

  const std::string bad[] = {
      with(R"({"path":"/p","name":"p","dev":1,"ino":2,"created_ms":3,"dev":1})"),  // repeated field
      with(R"({"path":"/p","name":"p","dev":1.0,"ino":2,"created_ms":3})"),
      with(R"({"path":"/p","name":"p","dev":-1,"ino":2,"created_ms":3})"),
      with(R"({"path":"/p","name":"p","dev":"1","ino":2,"created_ms":3})"),
      with(R"({"path":"/p","name":"p","dev":1e0,"ino":2,"created_ms":3})"),
      with(R"({"path":"/p","name":"p","ino":2,"created_ms":3})"),
      with(R"({"path":1,"name":"p","dev":1,"ino":2,"created_ms":3})"),
      with(R"([])"),
      with(entry) + " x",
      "\xEF\xBB\xBF" + with(entry),
      "[]",
      "",
      "not json",
  };
  for (const auto& text : bad) EXPECT_FALSE(confine::parse_grants(text)) << text;
  EXPECT_TRUE(confine::parse_grants(" \n" + with(entry) + "\n "));
}

TEST_F(Grants, ACorruptFileGivesNoGrantsAndStaysUntilTheNextChange) {
  write_file(data + "/grants.json", "{ not json");
  auto bridge = Bridge::load(data, fsops::journal_folder);
  EXPECT_TRUE(bridge->grants().empty());
  EXPECT_EQ(bridge->grants_file, data + "/grants.json");
  EXPECT_EQ(bridge->undo_root, data + "/undo");
  EXPECT_EQ(bridge->app_data_dir(), data);
  EXPECT_EQ(read_file(data + "/grants.json"), "{ not json");

  ASSERT_TRUE(confine::forget_grant(*bridge, kId1));
  EXPECT_EQ(read_file(data + "/grants.json"), "{}");
  EXPECT_FALSE(fs::exists(data + "/grants.json.tmp"));
}

TEST_F(Grants, LoadRoundTripsAndWritingCreatesTheFolder) {
  GrantMap map{{kId1, grant_of(tmp / "elsewhere", "elsewhere")}};
  fs::remove_all(data);
  auto bridge = bridge_with(map);
  ASSERT_TRUE(confine::write_grants(*bridge, map));
  EXPECT_EQ(Bridge::load(data, fsops::journal_folder)->grants(), map);
}

TEST_F(Grants, ResolveChecksIdAndIdentity) {
  auto bridge = bridge_with({{kId1, grant_of(tmp / "elsewhere", "elsewhere")}});
  auto ok = confine::resolve_grant(*bridge, kId1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, confine::check_folder(tmp / "elsewhere")->path);

  const BridgeError no_grant("no_grant", "This folder is not available to Talvenmir. Choose it again.");
  std::string upper = kId1;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& id : {upper, kId1.substr(1), kId1 + "0", kId2, std::string()}) {
    auto r = confine::resolve_grant(*bridge, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), no_grant) << id;
  }

  const BridgeError gone("folder_gone", "The chosen folder is no longer there. Choose it again.");
  // Deleted and made again under the same path: another inode.
  // The old folder still exists while the new one is made, so the inode cannot be reused.
  fs::rename(tmp / "elsewhere", tmp / "elsewhere-old");
  fs::create_directories(tmp / "elsewhere");
  EXPECT_EQ(confine::resolve_grant(*bridge, kId1).error(), gone);

  // Replaced by a link to the very same folder.
  auto linked = bridge_with({{kId2, grant_of(tmp / "home/projects", "projects")}});
  fs::rename(tmp / "home/projects", tmp / "home/projects-real");
  fs::create_symlink(tmp / "home/projects-real", tmp / "home/projects");
  EXPECT_EQ(confine::resolve_grant(*linked, kId2).error(), gone);
}

TEST_F(Grants, FolderInfo) {
  auto bridge = bridge_with({{kId1, grant_of(tmp / "elsewhere", "elsewhere")}});
  auto info = confine::folder_info(*bridge, kId1);
  EXPECT_EQ(info.name, "elsewhere");
  EXPECT_TRUE(info.available);
  auto unknown = confine::folder_info(*bridge, "nope");
  EXPECT_FALSE(unknown.name);
  EXPECT_FALSE(unknown.available);
  fs::remove(tmp / "elsewhere");
  auto gone = confine::folder_info(*bridge, kId1);
  EXPECT_EQ(gone.name, "elsewhere");
  EXPECT_FALSE(gone.available);
}

TEST_F(Grants, ListOrderAndPathHints) {
  const std::string home = tmp / "home";
  fs::create_directories(tmp / "home/B");
  fs::create_directories(tmp / "home/a2");
  auto bridge = bridge_with({
      {kId2, grant_of(tmp / "home/projects", "b")},
      {kId1, grant_of(tmp / "home/B", "A")},
      {kId3, grant_of(tmp / "home/a2", "b")},
      {"ffffffffffffffffffffffffffffffff", grant_of(home, "home")},
      {"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", grant_of(tmp / "elsewhere", "\xC3\x89lan")},
  });
  fs::remove(tmp / "home/a2");
  auto list = confine::list_grants(*bridge, home);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "A");
  EXPECT_EQ(list[0].path_hint, "~/B");
  EXPECT_EQ(list[1].grant_id, kId3);  // two grants named "b": by id
  EXPECT_FALSE(list[1].available);
  EXPECT_EQ(list[2].grant_id, kId2);
  EXPECT_EQ(list[2].path_hint, "~/projects");
  EXPECT_TRUE(list[2].available);
  EXPECT_EQ(list[3].name, "home");
  EXPECT_EQ(list[3].path_hint, "~");
  EXPECT_EQ(list[4].name, "\xC3\x89lan");  // É lower-cases to é, after every ASCII letter
  EXPECT_EQ(list[4].path_hint, confine::check_folder(tmp / "elsewhere")->path);

  EXPECT_TRUE(confine::list_grants(*bridge_with({}), home).empty());
}

TEST_F(Grants, PathHintFollowsTheHomeFolderByIdentity) {
  const std::string home = tmp / "home";
  fs::create_symlink(home, tmp / "home-link");
  auto canon = confine::check_folder(tmp / "home/projects/app")->path;
  EXPECT_EQ(confine::path_hint(canon, tmp / "home-link"), "~/projects/app");
  EXPECT_EQ(confine::path_hint(canon, tmp / "no-such-home"), canon);
  EXPECT_EQ(confine::path_hint("/", home), "/");
}

TEST_F(Grants, WithinAndSameFile) {
  const std::string app = tmp / "home/projects/app";
  EXPECT_TRUE(confine::is_within(app, tmp / "home"));
  EXPECT_TRUE(confine::is_within(app, app));
  EXPECT_FALSE(confine::is_within(tmp / "home", app));
  fs::create_directories(tmp / "home/projects/app-secret");
  EXPECT_FALSE(confine::is_within(tmp / "home/projects/app-secret", app));
  fs::create_symlink(app, tmp / "app-link");
  EXPECT_TRUE(confine::is_within(tmp / "app-link/src", app));
  EXPECT_TRUE(confine::same_file(tmp / "app-link", app));
  EXPECT_FALSE(confine::same_file(tmp / "missing", app));
  EXPECT_FALSE(confine::is_within(tmp / "missing", app));
}

TEST_F(Grants, Overlap) {
  const std::string a = kId1, inner = kId2, other = kId3, gone = "dddddddddddddddddddddddddddddddd";
  fs::create_directories(tmp / "gone");
  auto bridge = bridge_with({
      {a, grant_of(tmp / "home/projects", "projects")},
      {inner, grant_of(tmp / "home/projects/app", "app")},
      {other, grant_of(tmp / "elsewhere", "elsewhere")},
      {gone, grant_of(tmp / "gone", "gone")},
  });
  fs::remove(tmp / "gone");
  auto same = confine::grant_overlap(*bridge, a, {a});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->relation, "same");
  auto contains = confine::grant_overlap(*bridge, a, {"bad", gone, other, inner});
  ASSERT_TRUE(contains);
  EXPECT_EQ(contains->grant_id, inner);
  EXPECT_EQ(contains->relation, "contains");
  auto inside = confine::grant_overlap(*bridge, inner, {a});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->relation, "inside");
  EXPECT_FALSE(confine::grant_overlap(*bridge, a, {other}));
  EXPECT_FALSE(confine::grant_overlap(*bridge, a, {}));
  EXPECT_FALSE(confine::grant_overlap(*bridge, gone, {a}));
  EXPECT_FALSE(confine::grant_overlap(*bridge, "unknown", {a}));
}

TEST_F(Grants, ForgetRemovesTheIdFromEverySchedule) {
  auto bridge = bridge_with({{kId1, grant_of(tmp / "elsewhere", "elsewhere")}, {kId2, grant_of(tmp / "home", "home")}});
  ASSERT_TRUE(scheduled::write_schedules(data, {{"s1", {kId1, kId2, kId1}}, {"s2", {kId1}}, {"s3", {kId2}}}));
  ASSERT_TRUE(confine::forget_grant(*bridge, kId1));
  EXPECT_FALSE(bridge->find_grant(kId1));
  EXPECT_TRUE(bridge->find_grant(kId2));
  auto schedules = scheduled::read_schedules(data);
  ASSERT_TRUE(schedules);
  EXPECT_EQ(*schedules, (scheduled::Schedules{{"s1", {kId2}}, {"s2", {}}, {"s3", {kId2}}}));
  EXPECT_EQ(*confine::parse_grants(read_file(data + "/grants.json")), bridge->grants());
}

TEST_F(Grants, ForgetLeavesSchedulesAloneWhenNoneHoldsTheId) {
  auto bridge = bridge_with({{kId1, grant_of(tmp / "elsewhere", "elsewhere")}});
  ASSERT_TRUE(confine::forget_grant(*bridge, kId1));
  EXPECT_FALSE(fs::exists(data + "/schedules.json"));

  // An unknown id still writes grants.json, unchanged.
  fs::remove(data + "/grants.json");
  ASSERT_TRUE(confine::forget_grant(*bridge, kId2));
  EXPECT_EQ(read_file(data + "/grants.json"), "{}");
}

TEST_F(Grants, ForgetWithABadSchedulesFileChangesNothing) {
  GrantMap map{{kId1, grant_of(tmp / "elsewhere", "elsewhere")}};
  auto bridge = bridge_with(map);
  ASSERT_TRUE(confine::write_grants(*bridge, map));
  const std::string before = read_file(data + "/grants.json");
  write_file(data + "/schedules.json", R"({"s1": [1]})");
  auto r = confine::forget_grant(*bridge, kId1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError("invalid_schedule", "The schedule's folders could not be saved on this computer."));
  EXPECT_EQ(bridge->grants(), map);
  EXPECT_EQ(read_file(data + "/grants.json"), before);
  EXPECT_EQ(read_file(data + "/schedules.json"), R"({"s1": [1]})");
}

TEST_F(Grants, AFailedWriteKeepsTheGrantsInMemory) {
  GrantMap map{{kId1, grant_of(tmp / "elsewhere", "elsewhere")}};
  auto bridge = bridge_with(map);
  // A folder where grants.json should be: the rename cannot replace it.
  fs::create_directories(data + "/grants.json");
  auto r = confine::forget_grant(*bridge, kId1);
  ASSERT_FALSE(r);
  EXPECT_EQ(bridge->grants(), map);
}

TEST_F(Grants, ReadersDoNotWaitForAChangeInProgress) {
  auto bridge = bridge_with({{kId1, grant_of(tmp / "elsewhere", "elsewhere")}});
  std::promise<void> entered, release;
  std::thread writer([&] {
    auto r = bridge->update_grants([&](GrantMap& copy) -> Result<void> {
      copy.erase(kId1);
      entered.set_value();
      release.get_future().wait();
      return {};
    });
    EXPECT_TRUE(r);
  });
  entered.get_future().wait();
  // While the change is between its copy and its write, lookups still answer.
  EXPECT_TRUE(confine::resolve_grant(*bridge, kId1));
  EXPECT_EQ(confine::list_grants(*bridge, tmp / "home").size(), 1u);
  release.set_value();
  writer.join();
  EXPECT_FALSE(confine::resolve_grant(*bridge, kId1));
}
