#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib.h"
#include "lib/command_reference.h"
#include "support/child_process.h"
#include "support/fixtures.h"

using confine::GrantMap;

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
  auto notify =
      d.send_text(R"({"id":7,"cmd":"plugin:notification|notify","args":{"options":{"title":"T","body":"B"}}})");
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

// Lines written ahead, a long line and a large raw answer: the output is byte for byte what the
// same lines give one at a time, with the answers in order.
TEST(Driver, LinesWrittenAheadAreAnsweredAsOneAtATime) {
  TempDir tmp;
  const std::string kId = "0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(tmp / "root");
  testing_support::write_file(tmp / "root/big.bin", std::string(3 * 1048576 + 1, '\xfe'));
  std::filesystem::create_directories(tmp / "data");
  testing_support::write_file(tmp / "data/grants.json",
                              *confine::grants_json(GrantMap{{kId, testing_support::grant_of(tmp / "root")}}));
  std::string content;
  for (int i = 0; i < 20'000; ++i) content += "line \\\"" + std::to_string(i) + "\\\" \\u00e9\\n";
  std::vector<std::string> lines = {
      R"({"id":1,"cmd":"device_id"})",
      "{not json",
      "   ",
      R"({"id":"w","cmd":"write_text","args":{"grantId":")" + kId + R"(","taskId":"t","path":"a.txt","content":")" +
          content + R"("}})",
      R"({"id":3,"cmd":"read_text","args":{"grantId":")" + kId + R"(","path":"a.txt","offset":0,"max":40}})",
      R"({"id":4,"cmd":"read_bytes","args":{"grantId":")" + kId + R"(","path":"big.bin","max":26214400}})",
      R"({"id":5,"cmd":"stat","args":{"grantId":")" + kId + R"(","path":"nope"}})",
      R"({"id":6,"cmd":"statx"})",
      R"({"log":true})",
  };
  auto run = [&](bool ahead, const std::string& data) {
    std::filesystem::remove(tmp / "root/a.txt");
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    const std::string in_path = tmp / "input.txt";
    testing_support::write_file(in_path, input);
    std::vector<std::string> out;
    if (ahead) {
      const std::string cmd =
          std::string(TALVENMIR_IPC_BIN) + " --data " + data + " --home " + tmp.path() + " < " + in_path;
      FILE* p = ::popen(cmd.c_str(), "r");
      std::string all;
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
      EXPECT_EQ(::pclose(p), 0);
      for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
        out.push_back(all.substr(at, nl - at));
      }
    } else {
      testing_support::Driver d({"--data", data, "--home", tmp.path()});
      for (const auto& l : lines) {
        if (l.find_first_not_of(' ') == std::string::npos) continue;
        out.push_back(jsonx::dump(d.send_text(l)));
      }
      EXPECT_EQ(d.finish(), 0);
    }
    return out;
  };
  // The device identity is made on the first start: both runs share it.
  testing_support::run_driver({"--data", tmp / "data", "--home", tmp.path()}, {R"({"id":0,"cmd":"device_id"})"});
  std::filesystem::copy(tmp / "data", tmp / "data2", std::filesystem::copy_options::recursive);
  const auto one_by_one = run(false, tmp / "data");
  const auto ahead = run(true, tmp / "data2");
  ASSERT_EQ(ahead.size(), 8u);
  ASSERT_EQ(one_by_one.size(), 8u);
  for (std::size_t i = 0; i < ahead.size(); ++i) EXPECT_TRUE(ahead[i] == one_by_one[i]) << ahead[i].substr(0, 300);
  EXPECT_NE(ahead[2].find(R"("ok":true)"), std::string::npos) << ahead[2].substr(0, 200);
  EXPECT_NE(ahead[3].find(R"(line \"0\" é\nline \"1\")"), std::string::npos) << ahead[3];
  EXPECT_EQ(ahead[4].size(), std::string(R"({"id":4,"ok":true,"raw":""})").size() + (3 * 1048576 + 3) / 3 * 4);
}

// A long last line without its line feed is still read whole and answered.
TEST(Driver, ALongLastLineWithoutItsLineFeed) {
  TempDir tmp;
  const std::string kId = "0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(tmp / "root");
  std::filesystem::create_directories(tmp / "data");
  testing_support::write_file(tmp / "data/grants.json",
                              *confine::grants_json(GrantMap{{kId, testing_support::grant_of(tmp / "root")}}));
  const std::string content(300'000, 'z');
  const std::string in_path = tmp / "input.txt";
  testing_support::write_file(in_path, R"({"id":1,"cmd":"device_id"})"
                                       "\n"
                                       R"({"id":2,"cmd":"write_text","args":{"grantId":")" +
                                           kId + R"(","taskId":"t","path":"z.txt","content":")" + content + R"("}})");
  const std::string cmd =
      std::string(TALVENMIR_IPC_BIN) + " --data " + (tmp / "data") + " --home " + tmp.path() + " < " + in_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string all;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_NE(all.find(R"({"id":2,"ok":true,"json":{"replaced":false,"bytes":300000}})"), std::string::npos) << all;
  EXPECT_EQ(testing_support::read_file(tmp / "root/z.txt"), content);
}

// The reference is held against the dispatcher's table: a command added without an entry, or an
// entry left behind by a command that went, fails here.
TEST(Driver, CommandReferenceCoversExactlyTheCommandTable) {
  EXPECT_EQ(lib::command_reference_gaps(), std::vector<std::string>{});
  auto [status, text] = testing_support::run_shell(std::string(TALVENMIR_IPC_BIN) + " --commands");
  ASSERT_EQ(status, 0) << text;
  for (const shell::Command& c : lib::commands()) {
    EXPECT_NE(text.find("\n" + std::string(c.name) + "  ("), std::string::npos) << c.name;
  }
  EXPECT_EQ(text.find("?\n"), std::string::npos) << text;
}
