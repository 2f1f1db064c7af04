// The arguments header of the raw-body commands: percent-decoding and the record it holds.
#include <gtest/gtest.h>

#include <array>

#include "commands.h"

namespace {

std::optional<commands::WriteBytesArgs> args_of(std::string_view decoded) {
  return commands::parse_write_bytes_args(decoded);
}

}  // namespace

TEST(ArgsHeader, PercentDecoding) {
  struct Case {
    std::string value;
    std::optional<std::string> decoded;
  } cases[] = {
      {"%41", "A"},
      {"%2B", "+"},
      {"%2b", "+"},
      {"a+b", "a+b"},  // "+" is not a space
      {"%e2%82%ac", "\u20AC"},
      {"%E2%82%AC", "\u20AC"},
      {"%7B%22a%22%3A1%7D", "{\"a\":1}"},
      {"", ""},
      {"%", std::nullopt},
      {"ab%", std::nullopt},
      {"ab%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"% 41", std::nullopt},
      {"%ff", std::nullopt},          // not UTF-8 once decoded
      {"%e2%82", std::nullopt},       // cut short
      {"%c0%80", std::nullopt},       // overlong
      {"%ed%a0%80", std::nullopt},    // a surrogate
      {"%00", std::string(1, '\0')},  // valid UTF-8; the JSON reader refuses it later
  };
  for (const auto& c : cases) EXPECT_EQ(commands::percent_decode_args(c.value), c.decoded) << c.value;
}

TEST(ArgsHeader, WriteBytesRecord) {
  const std::string good = R"({"grantId":"g","taskId":"t","path":"p"})";
  auto a = args_of(good);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->grant_id, "g");
  EXPECT_EQ(a->task_id, "t");
  EXPECT_EQ(a->path, "p");

  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {" \n\t" + good + " \r\n", true},
      {R"({"path":"p","extra":{"deep":[1,{"k":null}]},"taskId":"t","grantId":"g"})", true},
      {R"({"grantId":"g","taskId":"t","path":"p","x":{"k":1,"k":2}})", true},  // only the record's keys count
      {R"(["g","t","p"])", true},
      {"", false},
      {"   ", false},
      {R"({"grantId":"g","taskId":"t"})", false},
      {R"({"grantId":"g","taskId":"t","path":"p","path":"q"})", false},
      {R"({"grantId":"g","taskId":"t","path":7})", false},
      {R"({"grantId":"g","taskId":null,"path":"p"})", false},
      {good + "x", false},
      {good + good, false},
      {R"(["g","t"])", false},
      {R"(["g","t","p","q"])", false},
      {R"("g")", false},
      {"\xEF\xBB\xBF" + good, false},
  };
  for (const auto& c : cases) EXPECT_EQ(args_of(c.text).has_value(), c.ok) << c.text;
}

TEST(ArgsHeader, TheWholeHeaderStep) {
  constexpr std::array<std::string_view, 1> kName = {"name"};
  auto read = [&](std::vector<std::pair<std::string, std::string>> items) {
    shell::Headers h;
    for (auto& [k, v] : items) h.add(k, v);
    return commands::read_args_header(h, kName);
  };
  EXPECT_EQ(read({{"X-Talven-Args", "%7B%22name%22%3A%22caf%C3%A9%22%7D"}}), std::vector<std::string>{"café"});
  EXPECT_EQ(read({{"x-talven-args", "{\"name\":\t\"a b\"}"}}), std::vector<std::string>{"a b"});
  EXPECT_FALSE(read({}));
  EXPECT_FALSE(read({{"x-talven-arg", "{\"name\":\"a\"}"}}));
  EXPECT_FALSE(read({{"x-talven-args", "{\"name\":\"caf\xC3\xA9\"}"}}));  // raw UTF-8 was not encoded
  EXPECT_FALSE(read({{"x-talven-args", "{\"name\":\"a\x7F\"}"}}));
  EXPECT_FALSE(read({{"x-talven-args", "{\"name\":\n\"a\"}"}}));
  EXPECT_FALSE(read({{"x-talven-args", ""}}));
}
