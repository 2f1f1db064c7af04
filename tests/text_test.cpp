#include <vector>

#include <gtest/gtest.h>

#include "confine.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string rep(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kFFFD;
  return s;
}

}  // namespace

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xE0\x80", rep(2)},      // E0 needs A0..BF next: the lead alone, then the stray 80
      {"\xF0\x90\x80", rep(1)},  // a truncated but possible sequence is one subpart
      {"\xC0\xAF", rep(2)},      // overlong lead bytes are never valid
      {"\xED\xA0\x80", rep(3)},  // a surrogate: every byte on its own
      {"\x80", rep(1)},
      {"a\xF4\x90\x80\x80z", (std::string("a") += rep(4)) + "z"},  // above U+10FFFF
      {"\xF0\x90\x80x", rep(1) + "x"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {kFFFD, kFFFD},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(text::count_chars(c.in), text::count_chars(c.out)) << testing::PrintToString(c.in);
    EXPECT_EQ(text::valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

// Long runs of ASCII are skipped many bytes at a time: the answers must be those of reading one
// character at a time, wherever in a run the first other byte stands.
TEST(Text, LongAsciiRunsGiveTheSameAnswers) {
  const std::string others[] = {"\xC3\xA9", "\xF0\x9F\x98\x80", "\xff", "\xE2\x82", "\x80"};
  for (const auto& other : others) {
    for (std::size_t before = 0; before < 70; ++before) {
      const std::string s = std::string(before, 'a') + other + std::string(40, 'b') + other;
      SCOPED_TRACE(testing::PrintToString(s));
      std::vector<std::size_t> starts;  // byte offset of each scalar value, as next_char reads them
      for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        text::next_char(s, i);
      }
      EXPECT_EQ(text::count_chars(s), starts.size());
      const bool valid = text::decode_lossy(s) == s;
      EXPECT_EQ(text::valid_utf8(s), valid);
      if (valid) {
        EXPECT_EQ(text::count_chars_valid(s), starts.size());
      }
      for (std::size_t n : {std::size_t{0}, before, before + 1, before + 2, starts.size() - 1, starts.size() + 5}) {
        EXPECT_EQ(text::byte_offset(s, n), n < starts.size() ? starts[n] : s.size()) << n;
      }
    }
  }
}

TEST(Text, CountsAndSlicesScalarValues) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(text::count_chars(s), 5u);
  EXPECT_EQ(text::slice_chars(s, 1, 3), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(text::slice_chars(s, 3, 100), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(text::slice_chars(s, 9, 12), "");
  EXPECT_EQ(text::slice_chars(s, 3, 2), "");
  EXPECT_EQ(text::prefix_chars(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(text::byte_offset(s, 2), 3u);
  EXPECT_EQ(text::byte_offset(s, 99), s.size());
}

TEST(Text, FullUnicodeCaseMapping) {
  EXPECT_EQ(text::to_lower("README.Md"), "readme.md");
  EXPECT_EQ(text::to_lower("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x82");  // ΣΣ -> σς (final sigma)
  EXPECT_EQ(text::to_lower("\xC4\xB0"), "i\xCC\x87");                 // İ -> i + combining dot
  EXPECT_EQ(text::to_lower("STRA\xC3\x9F"
                           "E"),
            "stra\xC3\x9f"
            "e");                                     // STRAßE
  EXPECT_EQ(text::to_lower("\xC5\xBF"), "\xC5\xBF");  // ſ stays when lower-cased
  EXPECT_EQ(text::fold_case("\xC5\xBF"), "s");        // ... but folds to s
  EXPECT_EQ(text::fold_case("\xEF\xAC\x86"), "st");   // ﬆ folds to st
  EXPECT_EQ(text::fold_case("Stra\xC3\x9F"
                            "e"),
            "strasse");
  EXPECT_EQ(text::to_upper("\xC4\xB1"), "I");  // ı -> I
  EXPECT_EQ(text::to_lower("A\xFF"
                           "B"),
            "a" + kFFFD + "b");  // invalid bytes decoded first
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim("\t\n a b \r\x0B\x0C"), "a b");
  EXPECT_EQ(text::trim("\xC2\xA0x\xE3\x80\x80"), "x");      // NBSP, ideographic space
  EXPECT_EQ(text::trim("\xC2\x85x\xE2\x80\xA8"), "x");      // NEL, line separator
  EXPECT_EQ(text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(text::trim_start("  x "), "x ");
  EXPECT_EQ(text::trim_end("  x "), "  x");
  EXPECT_TRUE(text::is_blank(" \xE2\x80\x80\xE2\x80\x8A"));
  EXPECT_FALSE(text::is_blank(" . "));
  EXPECT_TRUE(text::is_blank(""));

  std::size_t ws = 0;
  for (char32_t c = 0; c < 0x110000; ++c) ws += text::is_white_space(c);
  EXPECT_EQ(ws, 25u);
}

TEST(Text, FormatCharacters) {
  for (char32_t c : {0xADu, 0x600u, 0x605u, 0x61Cu, 0x200Bu, 0x200Fu, 0x202Eu, 0x2066u, 0xFEFFu, 0xFFFBu, 0x110BDu,
                     0x1343Fu, 0xE0001u, 0xE007Fu}) {
    EXPECT_TRUE(confine::is_format_char(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x20u, 0xACu, 0xAEu, 0x606u, 0x2010u, 0x2065u, 0xFFFCu, 0xE0002u, 0xE0080u, 0x10FFFFu}) {
    EXPECT_FALSE(confine::is_format_char(c)) << std::hex << static_cast<unsigned>(c);
  }
}

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64::encode(bytes(in)), out) << in;
    EXPECT_EQ(base64::decode(out), bytes(in)) << out;
  }
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  EXPECT_EQ(base64::encode_url(bytes("")), "");
  EXPECT_EQ(base64::encode_url(bytes("f")), "Zg");
  EXPECT_EQ(base64::encode_url(bytes("fo")), "Zm8");
  EXPECT_EQ(base64::encode_url(bytes("foo")), "Zm9v");
  EXPECT_EQ(base64::encode_url(bytes("\xfb\xff\xbf")), "-_-_");
  EXPECT_EQ(base64::encode_url(std::vector<std::uint8_t>(16)).size(), 22u);
  EXPECT_EQ(base64::encode_url(std::vector<std::uint8_t>(32)).size(), 43u);
}

// Bytes have one spelling only: anything but the padded standard form is refused.
TEST(Base64, OnlyTheOneSpellingIsRead) {
  using namespace std::literals;
  for (std::string_view bad : {"\xff\xff"
                               "4="sv,
                               "//4\x80"sv, "Zm9v\xaf\xaf\xaf\xaf"sv, "Zg"sv, "Zg="sv, "Zg==="sv, "Zh=="sv, "Zm8 "sv,
                               "Zm9v\nYmFy"sv, "Z=9v"sv, "Zm9v===="sv, "-_-_"sv, "Zm9v\0\0\0\0"sv}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
}
