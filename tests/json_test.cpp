#include <string>

#include <gtest/gtest.h>

#include "util/json.h"
#include "util/semver.h"

TEST(StrictJson, RecordRefusals) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {" \n{\"a\":1}\t ", true},
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":2}})", false},
      {R"({"a":1,/*c*/"b":2})", false},
      {"{\"a\":\"\xff\"}", false},
      {R"({"a":"\ud800"})", false},
      {R"({"a":1e400})", false},
      {"", false},
      {R"("plain")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonx::parse_record(c.text).has_value(), c.ok) << c.text;
}

TEST(StrictJson, ANulByteIsRefusedLikeTextAfterTheValue) {
  using namespace std::string_literals;
  EXPECT_EQ(jsonx::parse_record("{\"a\":1}\0junk"s).error(), jsonx::parse_record("{\"a\":1}junk"s).error());
  for (const std::string& text : {"{\"a\":1}\0"s, "\0{\"a\":1}"s, "{\"a\":\0 1}"s, "{\"a\":\"x\0y\"}"s, "1\0 2"s}) {
    EXPECT_FALSE(jsonx::parse_record(text)) << testing::PrintToString(text);
    EXPECT_FALSE(jsonx::parse_map(text));
  }
  // Escaped, a NUL is an ordinary character of a string.
  EXPECT_EQ(jsonx::parse_record(R"({"a":"x\u0000y"})")->at("a"), "x\0y"s);
}

TEST(StrictJson, MapKeepsTheLaterValueButRecordsInsideRefuseRepeats) {
  auto m = jsonx::parse_map(R"({"a":{"x":1},"b":2,"a":{"x":3}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)["a"]["x"], 3);
  EXPECT_EQ(m->begin().key(), "a");
  EXPECT_FALSE(jsonx::parse_map(R"({"a":{"x":1,"x":2}})"));
}

TEST(StrictJson, DepthIsCapped) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(jsonx::parse_record(ok));
  EXPECT_FALSE(jsonx::parse_record(deep));
  std::string huge = std::string(1000000, '[') + std::string(1000000, ']');
  EXPECT_FALSE(jsonx::parse_record(huge));
}

TEST(StrictJson, KeepsKeyOrderAndNumberKinds) {
  auto v = jsonx::parse_record(R"({"z":1,"a":-1,"m":1.0,"b":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonx::dump(*v), R"({"z":1,"a":-1,"m":1.0,"b":18446744073709551615})");
  EXPECT_TRUE((*v)["z"].is_number_unsigned());
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_TRUE((*v)["m"].is_number_float());
}

TEST(StrictJson, PrettyWriterFormat) {
  jsonx::Json j = {{"enabled", false}, {"mode", "auto"}, {"always", jsonx::Json::array()}};
  EXPECT_EQ(jsonx::dump_pretty(j), "{\n  \"enabled\": false,\n  \"mode\": \"auto\",\n  \"always\": []\n}");
}

// Documents that carry long strings (a file's content) are read by a faster way; what they read
// to, and the errors they give, must be the same as the parser's own.
TEST(StrictJson, LongStringsReadAsTheParserReadsThem) {
  const std::string plain(70'000, 'a');
  std::string lines;
  for (int i = 0; i < 3'000; ++i) lines += "line \\\"" + std::to_string(i) + "\\\"\\t\\u00e9 \\\\ \\/ \\r\\n";
  std::string escapes;
  for (int i = 0; i < 5'000; ++i) escapes += "x\\n\\b\\f\\\"é€😀";
  const std::string trailing_escape = std::string(2'000, 'b') + "\\\\";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain value", R"({"id":1,"args":{"content":")" + plain + R"("}})"},
      {"escapes", R"({"content":")" + escapes + R"(","n":[1,2.5,null,true]})"},
      {"unicode escapes", R"({"content":")" + lines + R"("})"},
      {"ends with an escaped backslash", R"({"a":")" + trailing_escape + R"(","b":")" + plain + R"("})"},
      {"long key", R"({")" + plain + R"(":")" + plain + R"(","k":"short"})"},
      {"key with space before colon", R"({")" + plain + "\"  \n:\"" + plain + R"("})"},
      {"top-level string", "\"" + plain + "\""},
      {"array of strings", R"([")" + plain + R"(","x",")" + escapes + R"(",{"y":")" + plain + R"("}])"},
      {"invalid UTF-8 inside", R"({"a":")" + plain + "\xff" + R"("})"},
      {"control character inside", R"({"a":")" + plain + "\x01" + R"("})"},
      {"control character first", R"({"a":")" + std::string("\x1f") + plain + R"("})"},
      {"control character near the end", R"({"a":")" + plain + "\x01" + R"(abcdefghij"})"},
      {"raw tab between", R"({"a":")" + plain.substr(0, 1'003) + "\t" + plain + R"("})"},
      {"space and delete are plain", R"({"a":")" + plain + " \x7f " + R"(é"})"},
      {"bad escape inside", R"({"a":")" + plain + R"(\q"})"},
      {"lone surrogate", R"({"a":")" + plain + R"(\ud800"})"},
      {"error after the string", R"({"a":")" + plain + R"(",})"},
      {"repeated key after the string", R"({"a":")" + plain + R"(","a":2})"},
      {"unterminated", R"({"a":")" + plain},
      {"text after", R"({"a":")" + plain + R"("} x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.text.size(), 65'536u);
    auto ours = jsonx::parse(c.text, jsonx::Options{});
    std::string expected_error;
    jsonx::Json expected;
    try {
      expected = jsonx::Json::parse(c.text);
    } catch (const nlohmann::json::parse_error& e) {
      expected_error = "invalid JSON at byte " + std::to_string(e.byte);
    }
    if (std::string_view(c.name) == "repeated key after the string") {
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error(), "duplicate field `a`");
    } else if (expected_error.empty()) {
      ASSERT_TRUE(ours) << ours.error();
      EXPECT_EQ(ours->value, expected);
    } else {
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error(), expected_error);
    }
  }
  // Repeats inside values are still noted after long strings.
  jsonx::Options flag;
  flag.top = jsonx::Duplicates::LaterWins;
  flag.nested = jsonx::Duplicates::Flag;
  auto flagged = jsonx::parse(R"({"roots":[{"a":")" + plain + R"(","l":1,"l":2}]})", flag);
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->dup_in.at("roots"), "l");
  EXPECT_EQ(flagged->value["roots"][0]["a"], plain);
}

TEST(Semver, ParsesAndOrders) {
  auto v = semver::parse("1.0.31");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 31u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "a.b.c", "1.0.0+", "1..0"})
    EXPECT_FALSE(semver::parse(bad)) << bad;
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.31",       "1.1.0"};
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_EQ(semver::compare(*semver::parse(ordered[i - 1]), *semver::parse(ordered[i])), std::strong_ordering::less)
        << ordered[i - 1] << " < " << ordered[i];
  }
  EXPECT_EQ(semver::compare(*semver::parse("1.0.0+a"), *semver::parse("1.0.0+b")), std::strong_ordering::equal);
}
