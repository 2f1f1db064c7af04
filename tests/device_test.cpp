#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "device.h"
#include "support/fixtures.h"

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

}  // namespace

TEST(DeviceId, FirstCallMakesAndStoresABareString) {
  TempDir tmp;
  auto id = device::device_id_in(tmp.path());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_TRUE(device::is_device_id(*id));
  EXPECT_EQ(read_file(tmp / "device.json"), "\"" + *id + "\"");
  EXPECT_EQ(read_file(tmp / "device.json").size(), 34u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "device.json.tmp"));
  // Later calls answer the same id without writing.
  const auto inode = inode_of(tmp / "device.json");
  EXPECT_EQ(device::device_id_in(tmp.path()), *id);
  EXPECT_EQ(inode_of(tmp / "device.json"), inode);
}

// The id is kept in memory between calls, but a file changed in any way is read again: replaced
// by another of the same size, rewritten in place, or removed.
TEST(DeviceId, AChangedFileIsReadAgain) {
  TempDir tmp;
  auto first = device::device_id_in(tmp.path());
  ASSERT_TRUE(first);
  const std::string other = "0123456789abcdef0123456789abcdef";
  write_file(tmp / "device.json.new", "\"" + other + "\"");
  std::filesystem::rename(tmp / "device.json.new", tmp / "device.json");
  EXPECT_EQ(device::device_id_in(tmp.path()), other);
  const std::string third = "fedcba9876543210fedcba9876543210";
  write_file(tmp / "device.json", "\"" + third + "\"");  // the same file, the same size
  EXPECT_EQ(device::device_id_in(tmp.path()), third);
  std::filesystem::remove(tmp / "device.json");
  auto made = device::device_id_in(tmp.path());
  ASSERT_TRUE(made);
  EXPECT_NE(*made, third);
  EXPECT_EQ(read_file(tmp / "device.json"), "\"" + *made + "\"");
  // Another folder is another file.
  TempDir elsewhere;
  EXPECT_NE(device::device_id_in(elsewhere.path()), made);
}

TEST(DeviceId, StoredIdWithWhiteSpaceIsKeptAsItIs) {
  TempDir tmp;
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string content = "  \"" + id + "\"\r\n\t";
  write_file(tmp / "device.json", content);
  EXPECT_EQ(device::device_id_in(tmp.path()), id);
  EXPECT_EQ(read_file(tmp / "device.json"), content);
}

TEST(DeviceId, UnusableContentIsReplacedByANewId) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  const std::string cases[] = {
      "{\"device\":\"" + good + "\"}",
      "\"0123456789ABCDEF0123456789ABCDEF\"",
      "\"" + good.substr(1) + "\"",
      "\"" + good + "0\"",
      "\"" + good.substr(0, 31) + "g\"",
      good,
      "\"" + good + "\" x",
      "\xef\xbb\xbf\"" + good + "\"",
      "",
      "null",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    TempDir tmp;
    write_file(tmp / "device.json", content);
    auto id = device::device_id_in(tmp.path());
    ASSERT_TRUE(id);
    EXPECT_NE(*id, good);
    EXPECT_TRUE(device::is_device_id(*id));
    EXPECT_EQ(read_file(tmp / "device.json"), "\"" + *id + "\"");
  }
}

TEST(DeviceId, ReadErrorsAreReportedAndNothingIsWritten) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "device.json");
  auto id = device::device_id_in(tmp.path());
  ASSERT_FALSE(id);
  EXPECT_STREQ(id.error().code, "is_folder");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "device.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "device.json.tmp"));

  // The folder is a file: reading fails with something other than "missing".
  write_file(tmp / "plain", "x");
  auto other = device::device_id_in(tmp / "plain");
  ASSERT_FALSE(other);
  EXPECT_STREQ(other.error().code, "not_found");
  EXPECT_EQ(read_file(tmp / "plain"), "x");
}

TEST(DeviceId, MissingFolderIsMadeForThisUserOnly) {
  TempDir tmp;
  auto id = device::device_id_in(tmp / "a/b/data");
  ASSERT_TRUE(id);
  EXPECT_EQ(read_file(tmp / "a/b/data/device.json"), "\"" + *id + "\"");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a/b/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DeviceId, RacingFirstCallsAgreeOnOneId) {
  TempDir tmp;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return device::device_id_in(tmp.path());
    }));
  }
  go.set_value();
  std::set<std::string> ids;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r);
    ids.insert(*r);
  }
  EXPECT_EQ(ids.size(), 1u);
}

TEST(DeviceId, SameIdAcrossRestartsThroughTheDriver) {
  TempDir tmp;
  const std::string data = tmp / "data";
  std::string first;
  {
    testing_support::Driver d({"--data", data, "--home", tmp.path()});
    auto out = d.send(jsonx::Json{{"id", 1}, {"cmd", "device_id"}});
    ASSERT_EQ(out["ok"], true) << jsonx::dump(out);
    first = out["json"].get<std::string>();
    EXPECT_TRUE(device::is_device_id(first));
    EXPECT_EQ(d.finish(), 0);
  }
  {
    testing_support::Driver d({"--data", data, "--home", tmp.path()});
    auto out = d.send(jsonx::Json{{"id", 1}, {"cmd", "device_id"}});
    EXPECT_EQ(out["json"], first);
    // A damaged file is replaced at the next call.
    write_file(data + "/device.json", "{\"device\":\"" + first + "\"}");
    out = d.send(jsonx::Json{{"id", 2}, {"cmd", "device_id"}});
    ASSERT_EQ(out["ok"], true);
    EXPECT_NE(out["json"], first);
    EXPECT_EQ(read_file(data + "/device.json"), jsonx::dump(out["json"]));
    // An error is the error object.
    std::filesystem::remove(data + "/device.json");
    std::filesystem::create_directory(data + "/device.json");
    out = d.send(jsonx::Json{{"id", 3}, {"cmd", "device_id"}});
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(jsonx::dump(out["error"]), R"({"code":"is_folder","message":"That is a folder."})");
    EXPECT_EQ(d.finish(), 0);
  }
}

TEST(DeviceId, WithoutTheBridgeStateIsTheShellsRejection) {
  shell::Request req;
  req.cmd = "device_id";
  std::promise<shell::Answer> answered;
  auto answer = answered.get_future();
  req.responder = shell::Responder([&answered](shell::Answer a) { answered.set_value(std::move(a)); });
  device::device_id(std::move(req));
  auto a = answer.get();
  EXPECT_EQ(a.kind, shell::Answer::Kind::RejectText);
  EXPECT_EQ(a.text, "state not managed for field `bridge` on command `device_id`");
}
