#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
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
  // A blank line is answered too, and the next line gets its own answer.
  for (const char* blank : {"", "  \t", "\r"}) {
    auto f = d.send_text(blank);
    EXPECT_EQ(f, (jsonx::Json{{"ok", false}, {"error", "an empty line is not a request"}})) << f.dump();
  }
  auto g = d.send_text(R"({"id":11,"cmd":"statx"})");
  EXPECT_EQ(g["id"], 11);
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
      for (const auto& l : lines) out.push_back(jsonx::dump(d.send_text(l)));
      EXPECT_EQ(d.finish(), 0);
    }
    return out;
  };
  // The device identity is made on the first start: both runs share it.
  testing_support::run_driver({"--data", tmp / "data", "--home", tmp.path()}, {R"({"id":0,"cmd":"device_id"})"});
  std::filesystem::copy(tmp / "data", tmp / "data2", std::filesystem::copy_options::recursive);
  const auto one_by_one = run(false, tmp / "data");
  const auto ahead = run(true, tmp / "data2");
  // Every line is answered, the blank one too.
  ASSERT_EQ(ahead.size(), lines.size());
  ASSERT_EQ(one_by_one.size(), lines.size());
  for (std::size_t i = 0; i < ahead.size(); ++i) EXPECT_TRUE(ahead[i] == one_by_one[i]) << ahead[i].substr(0, 300);
  EXPECT_NE(ahead[2].find(R"("ok":false)"), std::string::npos) << ahead[2];
  EXPECT_NE(ahead[3].find(R"("ok":true)"), std::string::npos) << ahead[3].substr(0, 200);
  EXPECT_NE(ahead[4].find(R"(line \"0\" é\nline \"1\")"), std::string::npos) << ahead[4];
  EXPECT_EQ(ahead[5].size(), std::string(R"({"id":4,"ok":true,"raw":""})").size() + (3 * 1048576 + 3) / 3 * 4);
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

// The reference is held against the command tables: a command added without an entry, or an
// entry left behind by a command that went, fails here.
TEST(Driver, CommandReferenceCoversExactlyTheCommandTables) {
  EXPECT_EQ(lib::command_reference_gaps(), std::vector<std::string>{});
  auto [status, text] = testing_support::run_shell(std::string(TALVENMIR_IPC_BIN) + " --commands");
  ASSERT_EQ(status, 0) << text;
  for (const shell::Command& c : lib::commands()) {
    EXPECT_NE(text.find("\n" + std::string(c.name) + "  ("), std::string::npos) << c.name;
  }
  for (const char* c : {"plugin:notification|notify", "plugin:window|start_dragging"}) {
    EXPECT_NE(text.find("\n" + std::string(c) + "  ("), std::string::npos) << c;
  }
  EXPECT_EQ(text.find("  ?\n"), std::string::npos) << text;
}

namespace {

// Where `got` departs from the form of `sample`: the same JSON type (numbers alike), an object
// with exactly the sample's keys, each of its form, an array whose every item has the form of one
// of the sample's items (an empty sample: an empty array). Empty when it has the form.
std::string unlike(const jsonx::Json& sample, const jsonx::Json& got, const std::string& at = "") {
  const bool same_type = (sample.is_number() && got.is_number()) || sample.type() == got.type();
  if (!same_type) return at + ": " + got.type_name() + " where the sample has " + sample.type_name();
  if (sample.is_object()) {
    for (const auto& [k, v] : sample.items()) {
      if (!got.contains(k)) return at + "." + k + ": missing";
      if (auto why = unlike(v, got[k], at + "." + k); !why.empty()) return why;
    }
    for (const auto& [k, v] : got.items())
      if (!sample.contains(k)) return at + "." + k + ": not in the sample";
  } else if (sample.is_array()) {
    if (sample.empty() && !got.empty()) return at + ": items where the sample has none";
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string why;
      for (const auto& s : sample)
        if ((why = unlike(s, got[i], at + "[" + std::to_string(i) + "]")).empty()) break;
      if (!why.empty()) return why;
    }
  }
  return "";
}

std::string replaced(std::string text, std::string_view what, const std::string& with) {
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

struct ReferenceEntry {
  std::string name;
  std::vector<std::string> first;
  std::string line, kind, answer;
};

// The entries of the printed reference, in its order.
std::vector<ReferenceEntry> reference_entries(const std::string& text) {
  std::vector<ReferenceEntry> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string l = text.substr(at, nl - at);
    at = nl + 1;
    auto field = [&l](std::string_view key) -> std::optional<std::string> {
      const std::string prefix = "  " + std::string(key);
      if (!l.starts_with(prefix)) return std::nullopt;
      return l.substr(l.find_first_not_of(' ', prefix.size()));
    };
    if (const auto paren = l.find("  ("); !l.empty() && l[0] != ' ' && paren != std::string::npos) {
      out.push_back({l.substr(0, paren), {}, {}, {}, {}});
    } else if (out.empty()) {
      continue;
    } else if (auto f = field("first:")) {
      out.back().first.push_back(*f);
    } else if (auto line = field("line:")) {
      out.back().line = *line;
    } else {
      for (const char* kind : {"answer:", "raw:", "error:"}) {
        if (auto a = field(kind)) {
          out.back().kind = kind;
          out.back().answer = *a;
        }
      }
    }
  }
  return out;
}

}  // namespace

// Every entry of --commands, run as printed on one driver after the setup it prints: each line
// is JSON, each entry's first lines succeed, and each answer has its sample's keys and types.
TEST(Driver, EveryReferenceEntryRunsAsWrittenAndAnswersInItsSamplesForm) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto [status, text] = testing_support::run_shell(std::string(TALVENMIR_IPC_BIN) + " --commands");
  ASSERT_EQ(status, 0) << text;

  const std::size_t setup_at = text.find("  mkdir -p HOME/");
  ASSERT_NE(setup_at, std::string::npos) << text;
  const std::string setup = text.substr(setup_at, text.find('\n', setup_at) - setup_at);
  ASSERT_EQ(testing_support::run_shell(replaced(setup, "HOME/", home + "/")).first, 0) << setup;

  const auto entries = reference_entries(text);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  for (const shell::Command& c : lib::commands())
    EXPECT_NE(std::ranges::find(names, c.name), names.end()) << c.name << " has no entry";

  // The update check asks a server that is not there, as it is on a machine without the
  // network, and fails at once.
  testing_support::Driver d(
      {"--data", tmp / "data", "--home", home, "--update-feed", "https://127.0.0.1:9/{{target}}"});
  std::string grant = "<grant>";
  auto as_run = [&](const std::string& line) {
    auto parsed = jsonx::parse(replaced(replaced(line, "<home>", home), "<grant>", grant), jsonx::Options{});
    EXPECT_TRUE(parsed) << line;
    return parsed ? parsed->value : jsonx::Json();
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    for (const auto& f : e.first) {
      const jsonx::Json answer = d.send(as_run(f));
      EXPECT_EQ(answer["ok"], true) << f << " -> " << answer.dump();
    }
    const jsonx::Json line = as_run(e.line);
    ASSERT_TRUE(line.is_object()) << e.line;
    EXPECT_EQ(line["cmd"], e.name);
    auto sample = jsonx::parse(e.answer, jsonx::Options{});
    ASSERT_TRUE(sample) << e.answer;
    const jsonx::Json answer = d.send(line);
    EXPECT_EQ(answer["id"], 1);
    if (e.kind == "error:") {
      EXPECT_EQ(answer["ok"], false);
      EXPECT_EQ(answer["error"], sample->value);
      continue;
    }
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const jsonx::Json& got = e.kind == "raw:" ? answer["raw"] : answer["json"];
    EXPECT_EQ(unlike(sample->value, got), "") << answer.dump().substr(0, 2000);
    if (e.name == "pick_folder") grant = got.value("grantId", grant);
  }
  EXPECT_EQ(d.finish(), 0);
}

// The restart of computer use: the driver only records it, answers and goes on; at the end of its
// input it ends like any run.
TEST(Driver, AComputerRestartIsRecordedAnsweredAndTheDriverGoesOn) {
  TempDir tmp;
  const std::string cmd = "printf '%s\\n' '{\"id\":1,\"cmd\":\"computer_restart\",\"args\":{}}' '{\"log\":true}' "
                          "'{\"id\":2,\"cmd\":\"device_id\"}' | timeout 20 " +
                          std::string(TALVENMIR_IPC_BIN) + " --data " + (tmp / "data") + " --home " + tmp.path();
  auto [status, text] = testing_support::run_shell(cmd);
  EXPECT_EQ(status, 0) << text;
  std::vector<jsonx::Json> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(*jsonx::parse_record(text.substr(at, nl - at)));
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], (jsonx::Json{{"id", 1}, {"ok", true}, {"json", nullptr}}));
  const jsonx::Json& log = lines[1]["log"];
  EXPECT_NE(std::ranges::find(log, jsonx::Json{{"restart", true}}), log.end()) << log.dump();
  EXPECT_EQ(lines[2]["id"], 2);
  EXPECT_TRUE(lines[2]["json"].is_string());
}

// A dialog answer waits for a dialog of its own kind: one left for a message dialog neither
// answers nor holds up a save dialog, and is still there for the next message dialog.
TEST(Driver, DialogAnswersWaitForTheirOwnKindOfDialog) {
  TempDir tmp;
  const std::string kId = "0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(tmp / "home/proj");
  std::filesystem::create_directories(tmp / "home/docs");
  std::filesystem::create_directories(tmp / "data");
  testing_support::write_grants(tmp / "data", GrantMap{{kId, testing_support::grant_of(tmp / "home/proj")}});
  testing_support::Driver d({"--data", tmp / "data", "--home", tmp / "home"});
  const jsonx::Json save_args{{"x-talven-args", R"({"name":"out.txt"})"}};
  auto save = [&] { return d.send(jsonx::Json{{"id", 1}, {"cmd", "save_file"}, {"raw", "aGk="}, {"headers", save_args}}); };

  EXPECT_EQ(d.send(jsonx::Json{{"dialog", {{"message", true}}}})["ok"], true);
  EXPECT_EQ(d.send(jsonx::Json{{"dialog", {{"save", tmp / "home/out.txt"}}}})["ok"], true);
  EXPECT_EQ(save()["json"], (jsonx::Json{{"saved", true}}));
  EXPECT_EQ(testing_support::read_file(tmp / "home/out.txt"), "hi");
  // No save answer is left: the next save dialog is cancelled, the message answer untouched.
  EXPECT_EQ(save()["json"], (jsonx::Json{{"saved", false}}));

  const jsonx::Json bind = d.send(jsonx::Json{
      {"id", 2},
      {"cmd", "bind_roots"},
      {"args", {{"taskId", "t"}, {"roots", jsonx::Json::array({{{"grantId", kId}, {"label", "proj"}, {"right", "edit"}}})}}}});
  ASSERT_EQ(bind["ok"], true) << bind.dump();
  const jsonx::Json text{{"title", "T"}, {"readBody", "R"}, {"editBody", "E"}, {"allow", "A"}, {"decline", "D"}};
  const jsonx::Json asked = d.send(jsonx::Json{
      {"id", 3},
      {"cmd", "request_folder"},
      {"args", {{"taskId", "t"}, {"path", tmp / "home/docs"}, {"access", "read"}, {"text", text}}}});
  ASSERT_EQ(asked["ok"], true) << asked.dump();
  EXPECT_EQ(asked["json"]["granted"], true) << asked.dump();
  EXPECT_EQ(asked["json"]["name"], "docs");
  EXPECT_EQ(d.finish(), 0);
}

// The driver's Trash is the home's (HOME/.local/share/Trash, as the app's ~/.local/share/Trash),
// wherever --data lies: nothing is put beside the app data folder, in a folder others share.
TEST(Driver, TheTrashIsInTheHomesDataFolder) {
  TempDir tmp;
  const std::string kId = "0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(tmp / "home/proj");
  testing_support::write_file(tmp / "home/proj/old.txt", "old");
  const std::string data = tmp / "shared/tv-data";
  std::filesystem::create_directories(data);
  testing_support::write_grants(data, GrantMap{{kId, testing_support::grant_of(tmp / "home/proj")}});
  testing_support::Driver d({"--data", data, "--home", tmp / "home"});
  auto call = [&](const std::string& cmd, jsonx::Json args) {
    return d.send(jsonx::Json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}});
  };
  ASSERT_EQ(call("bind_roots", {{"taskId", "t"},
                                {"roots", jsonx::Json::array({{{"grantId", kId}, {"label", "proj"}, {"right", "edit"}}})}})["ok"],
            true);
  const jsonx::Json trashed = call("trash", {{"grantId", kId}, {"taskId", "t"}, {"path", "old.txt"}});
  ASSERT_EQ(trashed["ok"], true) << trashed.dump();
  EXPECT_EQ(testing_support::read_file(tmp / "home/.local/share/Trash/files/old.txt"), "old");
  EXPECT_TRUE(std::filesystem::exists(tmp / "home/.local/share/Trash/info/old.txt.trashinfo"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "shared/Trash"));
  // Undo finds it there and puts it back.
  const jsonx::Json undone = call("undo", {{"taskId", "t"}});
  ASSERT_EQ(undone["ok"], true) << undone.dump();
  EXPECT_EQ(undone["json"]["restored"], 1) << undone.dump();
  EXPECT_EQ(testing_support::read_file(tmp / "home/proj/old.txt"), "old");
  EXPECT_EQ(d.finish(), 0);
}
