// The reading commands through the headless driver: argument decoding, the JSON answers and
// read_bytes' raw answer.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "confine.h"
#include "fsops.h"
#include "support/fixtures.h"

using confine::GrantMap;

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::Driver;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

class ReadCommands : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/docs");
    fs::create_directories(data);
    GrantMap grants{{kId, testing_support::grant_of(root, "root")}};
    testing_support::write_grants(data, grants);
    write_file(root + "/docs/a.md", "one\n  Hello world  \n");
    write_file(root + "/bin.dat", std::string("\0\x01\xfe\xff", 4));
    write_file(root + "/empty", "");
  }

  Json call(const std::string& cmd, Json args) {
    return driver.send(Json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  // The rejection text of an argument that failed to decode.
  std::string rejected(const std::string& cmd, Json args) {
    Json r = call(cmd, std::move(args));
    EXPECT_EQ(r["ok"], false) << r.dump();
    return r["error"].is_string() ? r["error"].get<std::string>() : "(not a text) " + r["error"].dump();
  }

  TempDir tmp;
  std::string root = tmp / "root";
  std::string data = tmp / "data";
  Driver driver{{"--data", data, "--home", tmp.path()}};
};

TEST_F(ReadCommands, ReadBytesAnswersRawBytes) {
  auto r = call("read_bytes", {{"grantId", kId}, {"path", "bin.dat"}, {"max", 100}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_FALSE(r.contains("json"));
  EXPECT_EQ(r["raw"], "AAH+/w==");
  auto empty = call("read_bytes", {{"grantId", kId}, {"path", "empty"}, {"max", 0}});
  ASSERT_EQ(empty["ok"], true) << empty.dump();
  EXPECT_EQ(empty["raw"], "");
  auto big = call("read_bytes", {{"grantId", kId}, {"path", "bin.dat"}, {"max", 3}});
  EXPECT_EQ(big["error"].dump(), R"({"code":"too_large","message":"The file is larger than 0 MB."})");
}

TEST_F(ReadCommands, ReadTextOfMoreThan25MiBIsTooLarge) {
  write_file(root + "/big.txt", std::string(fsops::kMaxReadBytes + 1, 'a'));
  auto r = call("read_text", {{"grantId", kId}, {"path", "big.txt"}, {"offset", 0}, {"max", 10}});
  EXPECT_EQ(r["error"].dump(),
            R"({"code":"too_large","message":"The file is larger than 25 MB, which is more than a task can read."})");
}

TEST_F(ReadCommands, JsonAnswers) {
  auto slice = call("read_text", {{"grantId", kId}, {"path", "docs/a.md"}, {"offset", 0}, {"max", 0}});
  EXPECT_EQ(slice["json"].dump(), R"({"text":"o","start":0,"end":1,"total":20,"size":20})");

  auto missing = call("stat", {{"grantId", kId}, {"path", "nope"}});
  ASSERT_EQ(missing["ok"], true) << missing.dump();
  EXPECT_TRUE(missing["json"].is_null());
  auto file = call("stat", {{"grantId", kId}, {"path", "docs/a.md"}});
  EXPECT_EQ(file["json"]["kind"], "file");
  EXPECT_EQ(file["json"]["size"], 20);
  EXPECT_TRUE(file["json"]["modifiedMs"].is_number_unsigned());

  auto list = call("list", {{"grantId", kId}, {"path", ""}, {"depth", 4294967295u}});
  ASSERT_EQ(list["ok"], true) << list.dump();
  const Json& l = list["json"];
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l.begin().key(), "entries");
  EXPECT_EQ(l["entries"][0].dump(), R"({"path":"docs","dir":true,"size":null,"modifiedMs":null})");
  EXPECT_EQ(l["entries"][1]["path"], "docs/a.md");
  EXPECT_EQ(l["total"], 4);
  EXPECT_EQ(l["ceiling"], false);
  EXPECT_EQ(l["skippedSensitive"], 0);

  auto search = call("search", {{"grantId", kId}, {"query", "HELLO"}});
  EXPECT_EQ(search["json"].dump(),
            R"({"hits":["docs/a.md:2: Hello world"],"more":false,"skippedDocs":0,"skippedSensitive":0,"docPaths":[]})");
  auto with_null = call("search", {{"grantId", kId}, {"query", "HELLO"}, {"glob", nullptr}});
  EXPECT_EQ(with_null["json"], search["json"]);
  auto refused = call("search", {{"grantId", kId}, {"query", "x"}, {"glob", "../x"}});
  EXPECT_EQ(refused["error"].dump(),
            R"({"code":"refused","message":"The glob must be relative to the chosen folder and use /."})");
}

TEST_F(ReadCommands, ArgumentRejections) {
  EXPECT_NE(rejected("list", {{"grantId", kId}, {"path", ""}, {"depth", 4294967296u}}).find("`depth`"),
            std::string::npos);
  EXPECT_NE(rejected("list", {{"grantId", kId}, {"path", ""}, {"depth", -1}}).find("`depth`"), std::string::npos);
  EXPECT_NE(
      rejected("read_text", {{"grantId", kId}, {"path", "docs/a.md"}, {"offset", 1.0}, {"max", 1}}).find("`offset`"),
      std::string::npos);
  EXPECT_NE(rejected("read_text", {{"grantId", kId}, {"path", "docs/a.md"}, {"offset", 0}}).find("`max`"),
            std::string::npos);
  EXPECT_NE(rejected("read_bytes", {{"grantId", kId}, {"path", "bin.dat"}, {"max", -1}}).find("`max`"),
            std::string::npos);
  EXPECT_NE(rejected("stat", Json::object()).find("`grantId`"), std::string::npos);
  EXPECT_NE(rejected("search", {{"grantId", kId}, {"query", "x"}, {"glob", 5}}).find("`glob`"), std::string::npos);
  // The largest unsigned values reach the body.
  auto r = call("read_bytes", {{"grantId", kId}, {"path", "bin.dat"}, {"max", UINT64_MAX}});
  EXPECT_EQ(r["raw"], "AAH+/w==");
}

TEST_F(ReadCommands, BodyErrorsAreErrorObjects) {
  auto r = call("read_bytes", {{"grantId", kId}, {"path", "docs"}, {"max", 10}});
  EXPECT_EQ(r["error"].dump(),
            R"({"code":"is_folder","message":"docs is a folder. Use list_folder to see what is in it."})");
  auto g = call("stat", {{"grantId", "nope"}, {"path", ""}});
  EXPECT_EQ(g["error"]["code"], "no_grant");
  auto nf = call("list", {{"grantId", kId}, {"path", "docs/a.md"}, {"depth", 1}});
  EXPECT_EQ(nf["error"].dump(), R"({"code":"not_folder","message":"docs/a.md is a file, not a folder."})");
}

}  // namespace
