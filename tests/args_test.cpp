#include <gtest/gtest.h>

#include <vector>

#include "lib/app_options.h"
#include "shell/args.h"
#include "support/child_process.h"

namespace {

shell::Request request(const std::string& body, const std::string& cmd = "stat") {
  shell::Request r;
  r.cmd = cmd;
  auto parsed = shell::parse_json_body(body);
  EXPECT_TRUE(parsed) << body;
  if (parsed) r.payload = std::move(*parsed);
  return r;
}

std::string prefix(const std::string& key, const std::string& cmd = "stat") {
  return "invalid args `" + key + "` for command `" + cmd + "`: ";
}

}  // namespace

TEST(Args, StringReaders) {
  struct Case {
    const char* body;
    bool ok;
    std::string value_or_error;
  } cases[] = {
      {R"({"path":"a/b"})", true, "a/b"},
      {R"({"path":"","x":1})", true, ""},
      {R"({})", false, prefix("path") + "command stat missing required key path"},
      {R"([])", false, prefix("path") + "command stat missing required key path"},
      {R"("path")", false, prefix("path") + "command stat missing required key path"},
      {R"({"path":null})", false, prefix("path") + "invalid type: null, expected a string"},
      {R"({"path":5})", false, prefix("path") + "invalid type: integer `5`, expected a string"},
      {R"({"path":true})", false, prefix("path") + "invalid type: boolean `true`, expected a string"},
      {R"({"path":["a"]})", false, prefix("path") + "invalid type: sequence, expected a string"},
      {R"({"path":{}})", false, prefix("path") + "invalid type: map, expected a string"},
      {R"({"path":"a","path":"b"})", true, "b"},
  };
  for (const auto& c : cases) {
    auto r = request(c.body);
    auto v = shell::args::string(r, "path");
    ASSERT_EQ(v.has_value(), c.ok) << c.body;
    EXPECT_EQ(c.ok ? *v : v.error(), c.value_or_error) << c.body;
  }
}

TEST(Args, OptionalReadersTakeNullAsAbsent) {
  for (const char* body : {R"({})", R"({"glob":null})", R"(7)"}) {
    auto r = request(body, "search");
    auto s = shell::args::opt_string(r, "glob");
    ASSERT_TRUE(s) << body;
    EXPECT_FALSE(*s);
    auto b = shell::args::opt_bool(r, "glob");
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
  }
  auto r = request(R"({"glob":1})", "search");
  EXPECT_EQ(shell::args::opt_string(r, "glob").error(),
            prefix("glob", "search") + "invalid type: integer `1`, expected a string");
  auto r2 = request(R"({"enabled":"true"})", "computer_set");
  EXPECT_FALSE(shell::args::opt_bool(r2, "enabled"));
  auto r3 = request(R"({"enabled":false})", "computer_set");
  EXPECT_EQ(shell::args::opt_bool(r3, "enabled").value(), std::optional<bool>(false));
}

TEST(Args, UnsignedNumbersAreCheckedByKindNeverConverted) {
  struct Case {
    const char* value;
    bool u64_ok;
    bool u32_ok;
  } cases[] = {
      {"0", true, true},
      {"4294967295", true, true},
      {"4294967296", true, false},
      {"18446744073709551615", true, false},
      {"18446744073709551616", false, false},
      {"-1", false, false},
      {"-0", false, false},
      {"1.5", false, false},
      {"1.0", false, false},
      {"1e0", false, false},
      {"\"1\"", false, false},
      {"null", false, false},
      {"true", false, false},
  };
  for (const auto& c : cases) {
    auto r = request(std::string(R"({"max":)") + c.value + "}", "read_text");
    EXPECT_EQ(shell::args::u64(r, "max").has_value(), c.u64_ok) << c.value;
    EXPECT_EQ(shell::args::usize(r, "max").has_value(), c.u64_ok) << c.value;
    EXPECT_EQ(shell::args::u32(r, "max").has_value(), c.u32_ok) << c.value;
  }
  auto big = request(R"({"depth":4294967296})", "list");
  EXPECT_EQ(shell::args::u32(big, "depth").error(),
            prefix("depth", "list") + "invalid value: integer `4294967296`, expected u32");
  auto neg = request(R"({"max":-1})", "read_text");
  EXPECT_EQ(shell::args::u64(neg, "max").error(),
            prefix("max", "read_text") + "invalid value: integer `-1`, expected u64");
  auto frac = request(R"({"max":1.0})", "read_text");
  EXPECT_EQ(shell::args::u64(frac, "max").error(),
            prefix("max", "read_text") + "invalid type: floating point `1.0`, expected u64");
  auto max = request(R"({"max":18446744073709551615})", "read_text");
  EXPECT_EQ(shell::args::u64(max, "max").value(), 18446744073709551615ull);
}

TEST(Args, ListOfStrings) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {{R"({"others":[]})", true},       {R"({"others":["a","b"]})", true}, {R"({"others":"a"})", false},
               {R"({"others":["a",1]})", false}, {R"({"others":[null]})", false},   {R"({"others":null})", false}};
  for (const auto& c : cases) {
    auto r = request(c.body, "grant_overlap");
    EXPECT_EQ(shell::args::string_list(r, "others").has_value(), c.ok) << c.body;
  }
}

TEST(Args, RawBodyRejectsEveryJsonReader) {
  shell::Request r;
  r.cmd = "stat";
  r.payload = shell::RawBody{{1, 2, 3}, 3};
  const std::string why =
      prefix("grantId") + "command stat expected a value for key grantId but the IPC call used a bytes payload";
  EXPECT_EQ(shell::args::string(r, "grantId").error(), why);
  EXPECT_EQ(shell::args::opt_string(r, "grantId").error(), why);
}

TEST(Args, MissingStateNamesTheFieldAndCommand) {
  struct Nothing {};
  auto r = request("{}");
  auto s = shell::args::state<Nothing>(r, "bridge");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "state not managed for field `bridge` on command `stat`");
}

TEST(Args, RecordsByObjectOrArray) {
  const shell::args::RecordSpec spec{"FolderRequestText", {"title", "readBody", "editBody", "allow", "decline"}, true};
  auto strings = [](std::size_t, const jsonx::Json& v) { return shell::args::expect_string(v); };
  struct Case {
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"title":"t","readBody":"r","editBody":"e","allow":"a","decline":"d"})", nullptr},
      {R"({"decline":"d","allow":"a","editBody":"e","readBody":"r","title":"t"})", nullptr},
      {R"(["t","r","e","a","d"])", nullptr},
      {R"(["t","r","e","a"])", "invalid length 4, expected struct FolderRequestText with 5 elements"},
      {R"(["t","r","e","a","d","x"])", "invalid length 6, expected fewer elements in array"},
      {R"({"title":"t","readBody":"r","editBody":"e","allow":"a"})", "missing field `decline`"},
      {R"({"title":"t","readBody":"r","editBody":"e","allow":"a","decline":"d","x":1})",
       "unknown field `x`, expected one of `title`, `readBody`, `editBody`, `allow`, `decline`"},
      {R"({"title":5,"readBody":"r","editBody":"e","allow":"a","decline":"d"})",
       "invalid type: integer `5`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct FolderRequestText"},
  };
  for (const auto& c : cases) {
    auto v = jsonx::parse_record(c.value);
    ASSERT_TRUE(v) << c.value;
    auto r = shell::args::read_record(*v, spec, strings, nullptr);
    if (!c.error) {
      ASSERT_TRUE(r) << c.value << ": " << r.error();
      EXPECT_EQ((*r)[0], "t");
      EXPECT_EQ((*r)[4], "d");
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), c.error) << c.value;
    }
  }
}

TEST(Args, RepeatedKeyInsideARecordIsNotedForThatArgument) {
  auto r = request(R"({"text":{"title":"t","title":"u"},"taskId":"a","taskId":"b"})", "request_folder");
  const std::string* dup = shell::args::duplicate_in(r, "text");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(*dup, "title");
  EXPECT_EQ(shell::args::duplicate_in(r, "taskId"), nullptr);
  EXPECT_EQ(shell::args::string(r, "taskId").value(), "b");
}

// The windowed app's own command line: the options its usage lists, each alone; links pass; any
// other option is refused before a display or a data folder is touched.
TEST(AppCommandLine, OnlyTheListedOptionsAreTaken) {
  using Action = lib::AppOptions::Action;
  struct Row {
    std::vector<std::string_view> args;
    Action action;
    std::string why;
  };
  const std::vector<Row> rows = {
      {{}, Action::Run, ""},
      {{"talvenmir://sign-in?state=s&code=c"}, Action::Run, ""},
      {{"talvenmir://a", "talvenmir://b"}, Action::Run, ""},
      {{"--help"}, Action::Help, ""},
      {{"-h"}, Action::Help, ""},
      {{"--version"}, Action::Version, ""},
      {{"--update-key"}, Action::UpdateKey, ""},
      {{"--bogus"}, Action::Refuse, "talvenmir: unknown option --bogus"},
      {{"talvenmir://a", "-x"}, Action::Refuse, "talvenmir: unknown option -x"},
      {{"-"}, Action::Refuse, "talvenmir: unknown option -"},
      {{"--help=1"}, Action::Refuse, "talvenmir: unknown option --help=1"},
      {{"--version", "talvenmir://a"}, Action::Refuse, "talvenmir: --version takes no other arguments"},
      {{"--help", "--version"}, Action::Refuse, "talvenmir: --help takes no other arguments"},
  };
  for (const auto& row : rows) {
    const lib::AppOptions got = lib::read_app_options(row.args);
    EXPECT_EQ(got.action, row.action) << (row.args.empty() ? "(none)" : row.args[0]);
    EXPECT_EQ(got.why, row.why);
  }
  for (const char* option : {"--help", "-h", "--version", "--update-key"})
    EXPECT_NE(lib::app_usage().find(option), std::string_view::npos) << option;
}

// The headless driver's command line refuses as the windowed app's does: the line names the
// option (or the option whose value is missing), then the usage, status 2, before anything starts.
TEST(AppCommandLine, TheDriverNamesWhatItRefuses) {
  struct Row {
    std::string args;
    std::string first_line;
  };
  const std::vector<Row> rows = {
      {"--bogus", "talvenmir-ipc: unknown option --bogus"}, {"--data /tmp -x", "talvenmir-ipc: unknown option -x"},
      {"stray", "talvenmir-ipc: unknown option stray"},     {"--data", "talvenmir-ipc: --data needs a value"},
      {"--link", "talvenmir-ipc: --link needs a value"},
  };
  for (const auto& row : rows) {
    const auto [status, out] =
        testing_support::run_shell(std::string(TALVENMIR_IPC_BIN) + " " + row.args + " 2>&1 </dev/null");
    EXPECT_EQ(status, 2) << row.args;
    EXPECT_EQ(out.substr(0, out.find('\n')), row.first_line) << out;
    EXPECT_NE(out.find("\nusage: talvenmir-ipc "), std::string::npos) << out;
  }
}
