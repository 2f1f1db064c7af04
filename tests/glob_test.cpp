#include "util/glob.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* glob;
  const char* target;
  bool match;
};

class GlobMatch : public ::testing::TestWithParam<Case> {};

TEST_P(GlobMatch, WholeTarget) {
  const Case& c = GetParam();
  auto m = glob::Matcher::compile(c.glob);
  ASSERT_TRUE(m.has_value()) << c.glob;
  EXPECT_EQ(m->matches(c.target), c.match) << "glob " << c.glob << " target " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GlobMatch,
    ::testing::Values(
        // whole-target matching
        Case{"*.md", "notes.md", true}, Case{"*.md", "notes.md.bak", false}, Case{"notes", "notes.md", false},
        Case{"", "", true}, Case{"", "a", false},
        // "*" and "?" never cross "/"
        Case{"*.md", "docs/a.md", false}, Case{"docs/*.md", "docs/a.md", true},
        Case{"docs/*.md", "docs/sub/a.md", false}, Case{"a?c", "abc", true}, Case{"a?c", "a/c", false},
        Case{"a?c", "ac", false}, Case{"*", "", true}, Case{"*", "a/b", false},
        // "?" is one character, not one byte
        Case{"?", "é", true}, Case{"??", "é", false}, Case{"?.txt", "日.txt", true},
        // "**" as a path segment
        Case{"**/*.md", "a.md", true}, Case{"**/*.md", "x/y/z/a.md", true}, Case{"**/*.md", "x/a.txt", false},
        Case{"a/**", "a/b", true}, Case{"a/**", "a/b/c/d", true}, Case{"a/**", "a", false}, Case{"a/**", "ab/c", false},
        Case{"a/**/b", "a/b", true}, Case{"a/**/b", "a/x/y/b", true}, Case{"a/**/b", "a/xb", false},
        Case{"**", "anything/at/all", true}, Case{"**", "", true},
        // "**" that is not a whole segment acts like "*"
        Case{"a**b", "axxb", true}, Case{"a**b", "ax/xb", false}, Case{"**.md", "x/a.md", false},
        Case{"x**/a", "xy/a", true}, Case{"x**/a", "x/y/a", false},
        // classes
        Case{"[abc].txt", "b.txt", true}, Case{"[abc].txt", "d.txt", false}, Case{"[a-c]x", "bx", true},
        Case{"[a-c]x", "dx", false}, Case{"[!a-c]x", "dx", true}, Case{"[!a-c]x", "bx", false},
        Case{"[^a-c]x", "dx", true}, Case{"a[!x]b", "a/b", false}, Case{"a[^x]b", "a/b", false}, Case{"[]]", "]", true},
        Case{"[!]]", "a", true}, Case{"[!]]", "]", false}, Case{"[a-]", "-", true}, Case{"[é-ë]", "ê", true},
        Case{"[é-ë]", "e", false},
        // alternatives
        Case{"*.{md,txt}", "a.txt", true}, Case{"*.{md,txt}", "a.md", true}, Case{"*.{md,txt}", "a.rs", false},
        Case{"{a,b/c}.x", "b/c.x", true}, Case{"a{,b}", "a", true}, Case{"a{,b}", "ab", true}, Case{"a,b", "a,b", true},
        Case{"{**/,}x.md", "p/q/x.md", true}, Case{"{**/,}x.md", "x.md", true}, Case{"src/{a,b}/**", "src/b/c/d", true},
        // ASCII letters regardless of case, nothing else
        Case{"*.MD", "notes.md", true}, Case{"*.md", "NOTES.MD", true}, Case{"[A-C]", "b", true},
        Case{"[!a]", "A", false}, Case{"É.txt", "é.txt", false}, Case{"é.txt", "é.txt", true}));

TEST(Glob, InvalidPatterns) {
  for (const char* g : {"[", "[abc", "[]", "[!]", "[z-a]", "{a,b", "a}", "{a,{b,c}}", "x{", "}"}) {
    auto m = glob::Matcher::compile(g);
    ASSERT_FALSE(m.has_value()) << g;
    EXPECT_EQ(m.error(), glob::Error::Invalid) << g;
  }
}

TEST(Glob, BracesInsideAClassAreMembers) {
  auto m = glob::Matcher::compile("[{]x");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->matches("{x"));
}

TEST(Glob, TooLargeIsRefused) {
  std::string huge(300000, 'a');
  auto m = glob::Matcher::compile(huge);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), glob::Error::TooLarge);

  std::string alts = "{";
  for (int i = 0; i < 40000; ++i) alts += "ab,";
  alts += "c}";
  auto m2 = glob::Matcher::compile(alts);
  ASSERT_FALSE(m2.has_value());
  EXPECT_EQ(m2.error(), glob::Error::TooLarge);
}

TEST(Glob, PathologicalPatternStaysLinear) {
  // A backtracking matcher takes exponential time here; the automaton takes a few steps per
  // character. The test's own time limit catches a regression.
  auto m = glob::Matcher::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(m.has_value());
  std::string path(200000, 'a');
  EXPECT_FALSE(m->matches(path));
  EXPECT_TRUE(m->matches(path + "b"));

  auto g = glob::Matcher::compile("**/**/**/**/**/**/**/x");
  ASSERT_TRUE(g.has_value());
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "a/";
  EXPECT_FALSE(g->matches(deep + "y"));
  EXPECT_TRUE(g->matches(deep + "x"));
}

TEST(Glob, InvalidBytesInTheTargetAreOneCharacter) {
  auto m = glob::Matcher::compile("a?b");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(
      m->matches("a\xff"
                 "b"));
  auto lit = glob::Matcher::compile(
      "a\xef\xbf\xbd"
      "b");  // U+FFFD does not stand for a bad byte
  ASSERT_TRUE(lit.has_value());
  EXPECT_FALSE(
      lit->matches("a\xff"
                   "b"));
}

}  // namespace
