#include <gtest/gtest.h>

#include "support/fixtures.h"

using testing_support::TempDir;

TEST(Driver, RefusesUnknownAndForbiddenCommands) {
  TempDir tmp;
  auto out = testing_support::run_driver({"--data", tmp / "data", "--home", tmp.path()},
                                         {R"({"id":1,"cmd":"statx"})", R"({"id":2,"cmd":"computer_bar_state"})"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["id"], 1);
  EXPECT_EQ(out[0]["ok"], false);
  EXPECT_EQ(out[0]["error"], "Command statx not allowed by ACL");
  EXPECT_EQ(out[1]["id"], 2);
  EXPECT_EQ(out[1]["error"], "Command computer_bar_state not allowed by ACL");
}

TEST(Driver, ChecksTheKeyWindowAndOriginBeforeTheDispatcher) {
  TempDir tmp;
  testing_support::Driver d({"--data", tmp / "data", "--home", tmp.path()});
  auto bad_key = d.send_text(R"({"id":"k","cmd":"device_id","key":"00000000000000000000"})");
  EXPECT_EQ(bad_key["ok"], false);
  EXPECT_TRUE(bad_key["error"].is_string());
  EXPECT_NE(bad_key["error"].get<std::string>().find("invoke key"), std::string::npos);
  auto remote = d.send_text(R"({"id":2,"cmd":"device_id","origin":"https://content.talvenmir.eu/run"})");
  EXPECT_EQ(remote["error"], "Command device_id not allowed by ACL");
  auto frame = d.send_text(R"({"id":3,"cmd":"list_grants","window":"computer-frame-top"})");
  EXPECT_EQ(frame["error"], "Command list_grants not allowed by ACL");
  auto main2 = d.send_text(R"({"id":4,"cmd":"list_grants","window":"main2"})");
  EXPECT_EQ(main2["error"], "Command list_grants not allowed by ACL");
  auto theme = d.send_text(R"({"id":5,"cmd":"title_bar_theme","args":{"dark":true}})");
  EXPECT_EQ(theme["error"], "Command title_bar_theme not allowed by ACL");
  auto quoted = d.send_text(R"({"id":6,"cmd":"a\"b"})");
  EXPECT_EQ(quoted["error"], "Command a\"b not allowed by ACL");
  auto notify = d.send_text(R"({"id":7,"cmd":"plugin:notification|notify","args":{"options":{"title":"T","body":"B"}}})");
  EXPECT_EQ(notify["ok"], true);
  auto log = d.send_text(R"({"log":true})");
  bool notified = false;
  for (const auto& e : log["log"]) notified |= e.contains("notify") && e["notify"]["title"] == "T";
  EXPECT_TRUE(notified);
}

TEST(Driver, MalformedLinesAreAnsweredAndTheDriverGoesOn) {
  TempDir tmp;
  testing_support::Driver d({"--data", tmp / "data", "--home", tmp.path()});
  auto a = d.send_text("{not json");
  EXPECT_EQ(a["ok"], false);
  auto b = d.send_text("[1,2]");
  EXPECT_EQ(b["ok"], false);
  auto c = d.send_text(R"({"id":9})");
  EXPECT_EQ(c["ok"], false);
  EXPECT_EQ(c["id"], 9);
  auto e = d.send_text(R"({"id":10,"cmd":"statx"})");
  EXPECT_EQ(e["id"], 10);
  EXPECT_EQ(d.finish(), 0);
}

TEST(Driver, LogsTheMainWindow) {
  TempDir tmp;
  testing_support::Driver d({"--data", tmp / "data", "--home", tmp.path()});
  auto log = d.send_text(R"({"log":true})")["log"];
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["window"]["label"], "main");
  EXPECT_EQ(log[0]["window"]["url"], "index.html");
}
