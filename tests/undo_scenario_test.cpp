// Scenarios of tests/scenarios/*.jsonl run end to end through talvenmir-ipc.
//
// One JSON object per line, run in order in a fresh folder holding the granted folders proj
// ("$PROJ") and other ("$OTHER"), the app data folder data and the user's Trash in the home
// (the fresh folder) at .local/share/Trash:
//   {"note": text}                          nothing
//   {"files": {rel: content}}               writes files (folders made as needed)
//   {"remember": name}                      records every file and folder of proj and other
//   {"compare": name}                       they must be exactly as recorded, bytes included
//   {"cmd", "args", "expect": value}        the command must answer exactly that value (keys in
//                                           order; "$KEY" stands for any snapshot key)
//   {"cmd", "args", "error": {code, message}}  ... or reject the call with that error object
//   {"cmd", "args", "errorText": true}      ... or with the shell's plain-text rejection
//   {"present": [rel]} / {"absent": [rel]}  entries that must (not) exist, links not followed
//   {"file": rel, "bytes": content}         a file's exact content
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "confine.h"
#include "support/fixtures.h"
#include "util/json.h"

using confine::GrantMap;

namespace fs = std::filesystem;
using jsonx::Json;
using testing_support::Driver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kProj = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

using testing_support::grant_of;

Json substitute(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "$PROJ") return kProj;
    if (s == "$OTHER") return kOther;
    return v;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(substitute(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = substitute(e);
    return out;
  }
  return v;
}

// Every entry below the folder: folders as "name/", files with their bytes, links as "-> target".
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

// Equal, keys in the same order, where "$KEY" matches any 32 lower-case hexadecimal characters.
bool matches(const Json& actual, const Json& expected) {
  if (expected.is_string() && expected.get_ref<const std::string&>() == "$KEY") {
    if (!actual.is_string()) return false;
    const auto& k = actual.get_ref<const std::string&>();
    return k.size() == 32 && k.find_first_not_of("0123456789abcdef") == std::string::npos;
  }
  if (expected.is_object() || expected.is_array()) {
    if (actual.type() != expected.type() || actual.size() != expected.size()) return false;
    auto a = actual.begin();
    for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
      if (expected.is_object() && a.key() != e.key()) return false;
      if (!matches(*a, *e)) return false;
    }
    return true;
  }
  return actual == expected;
}

bool there(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class UndoScenario : public testing::TestWithParam<std::string> {};

TEST_P(UndoScenario, Runs) {
  TempDir tmp;
  for (auto d : {"proj", "other", "data"}) fs::create_directories(tmp / d);
  GrantMap grants{{kProj, grant_of(tmp / "proj")}, {kOther, grant_of(tmp / "other")}};
  testing_support::write_grants(tmp / "data", grants);

  const std::string script = read_file(std::string(TALVENMIR_SOURCE_DIR) + "/tests/scenarios/" + GetParam() + ".jsonl");
  std::map<std::string, std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>> remembered;
  std::unique_ptr<Driver> driver;
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    const std::string text = script.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    SCOPED_TRACE(GetParam() + ".jsonl:" + std::to_string(line_no));
    auto parsed = jsonx::parse(text, jsonx::Options{});
    ASSERT_TRUE(parsed) << "unreadable line: " << text;
    const Json step = substitute(parsed->value);

    if (step.contains("note")) continue;
    if (step.contains("files")) {
      for (const auto& [rel, content] : step["files"].items()) {
        fs::create_directories(fs::path(tmp / rel).parent_path());
        write_file(tmp / rel, content.get<std::string>());
      }
    } else if (step.contains("remember")) {
      remembered[step["remember"].get<std::string>()] = {tree(tmp / "proj"), tree(tmp / "other")};
    } else if (step.contains("compare")) {
      const auto& [proj, other] = remembered.at(step["compare"].get<std::string>());
      EXPECT_EQ(tree(tmp / "proj"), proj);
      EXPECT_EQ(tree(tmp / "other"), other);
    } else if (step.contains("present") || step.contains("absent")) {
      const bool want = step.contains("present");
      for (const auto& rel : want ? step["present"] : step["absent"]) {
        EXPECT_EQ(there(tmp / rel.get<std::string>()), want) << rel.dump();
      }
    } else if (step.contains("file")) {
      EXPECT_EQ(read_file(tmp / step["file"].get<std::string>()), step["bytes"].get<std::string>());
    } else if (step.contains("cmd")) {
      if (!driver)
        driver = std::make_unique<Driver>(std::vector<std::string>{"--data", tmp / "data", "--home", tmp.path()});
      Json request{{"id", line_no}, {"cmd", step["cmd"]}, {"args", step.value("args", Json::object())}};
      const Json answer = driver->send(request);
      if (step.contains("error")) {
        ASSERT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_EQ(answer["error"], step["error"]);
      } else if (step.contains("errorText")) {
        ASSERT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_TRUE(answer["error"].is_string()) << answer.dump();
      } else {
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_TRUE(matches(answer["json"], step["expect"])) << answer["json"].dump();
      }
    } else {
      FAIL() << "unknown step: " << text;
    }
  }
  if (driver) {
    EXPECT_EQ(driver->finish(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, UndoScenario,
                         testing::Values("undo_roundtrip", "undo_edit_chain", "undo_commands"));

}  // namespace
